import { describe, expect, it } from "vitest";
import { ASSUMED_SIZE, formatSize, percent, progressLine, received, started } from "./progress";

describe("download figures", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [10_000_000, "9.5 MB"],
    [20_000_000, "19.1 MB"],
  ])("writes %i bytes as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("reads a known length as part of the whole, rounded", () => {
    const p = received(started(20_000_000), 10_000_000);
    expect(progressLine(p)).toBe("9.5 MB de 19.1 MB · 50%");
    // Past the end of a wrong announcement the figure stays capped.
    expect(percent(received(p, 15_000_000))).toBe(99);
  });

  it("stretches a guessed total so the figure rises to 99% at most and never falls", () => {
    let p = started(null);
    expect(p).toEqual({ downloaded: 0, total: ASSUMED_SIZE, estimated: true, shown: 0 });
    let last = 0;
    for (let i = 0; i < 400; i++) {
      p = received(p, 100_000);
      const now = percent(p);
      expect(now).toBeGreaterThanOrEqual(last);
      expect(now).toBeLessThanOrEqual(99);
      last = now;
    }
    // 40 MB in: the total was raised each time the bytes passed 99 % of it,
    // and the figure shown did not fall back with it.
    expect(p.total).toBeGreaterThan(40_000_000 / 0.99);
    expect(p.total).toBeLessThanOrEqual(40_000_000 / 0.95);
    expect(progressLine(p)).toBe("38.1 MB · 99%");
  });

  it("does not stretch an announced total", () => {
    const p = received(started(1000), 2000);
    expect(p.total).toBe(1000);
  });
});
