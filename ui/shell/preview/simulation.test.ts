import { describe, expect, it } from "vitest";
import { initialPreview, previewReducer } from "./simulation";
import type { PreviewAction, PreviewState } from "./simulation";

const kinds = (s: PreviewState) =>
  s.rows.map((r) => (r.state.kind === "downloading" ? `downloading ${r.state.progress}` : r.state.kind));

function run(actions: PreviewAction[], from: PreviewState = initialPreview()): PreviewState {
  return actions.reduce(previewReducer, from);
}

const ticks = (n: number): PreviewAction[] => Array.from({ length: n }, () => ({ type: "tick" }));

describe("download-badge preview simulation", () => {
  it("starts with the six sample states", () => {
    expect(kinds(initialPreview())).toEqual([
      "not_downloaded",
      "queued",
      "downloading 0.42",
      "downloading 0.78",
      "downloaded",
      "not_downloaded",
    ]);
  });

  it("a download queues while something downloads and starts at 0 otherwise; cancel returns to not downloaded", () => {
    expect(kinds(run([{ type: "download", id: "s1" }]))[0]).toBe("queued");
    const idle = run([{ type: "cancel", id: "s3" }, { type: "cancel", id: "s4" }, { type: "cancel", id: "s2" }]);
    expect(kinds(idle).slice(0, 4)).toEqual(["not_downloaded", "not_downloaded", "not_downloaded", "not_downloaded"]);
    expect(kinds(run([{ type: "download", id: "s6" }], idle))[5]).toBe("downloading 0");
  });

  it("ticks only while simulating: +0.04 per tick, completed at 1, downloaded when settled, then the queue moves", () => {
    expect(kinds(run(ticks(3)))).toEqual(kinds(initialPreview()));

    const s = run([{ type: "simulate" }, ...ticks(6)]);
    // 0.78 + 6 × 0.04 reaches 1.02 → completed; 0.42 → 0.66.
    expect(kinds(s).slice(1, 4)).toEqual(["queued", "downloading 0.66", "completed"]);

    const settled = run([{ type: "settle", id: "s4" }], s);
    expect(kinds(settled)[3]).toBe("downloaded");
    // Still downloading row 3, so the queued row waits.
    expect(kinds(settled)[1]).toBe("queued");

    const done = run([...ticks(9), { type: "settle", id: "s3" }], settled);
    expect(kinds(done).slice(1, 4)).toEqual(["downloading 0", "downloaded", "downloaded"]);
  });

  it("a completed row holds the slot until it settles", () => {
    const s = run([{ type: "simulate" }, { type: "cancel", id: "s3" }, ...ticks(6)]);
    expect(kinds(s).slice(1, 4)).toEqual(["queued", "not_downloaded", "completed"]);
    expect(kinds(run([{ type: "settle", id: "s4" }], s))[1]).toBe("downloading 0");
  });

  it("Resetar stops the simulation and restores the sample rows", () => {
    const s = run([{ type: "simulate" }, ...ticks(20), { type: "reset" }, ...ticks(5)]);
    expect(s.running).toBe(false);
    expect(kinds(s)).toEqual(kinds(initialPreview()));
  });
});
