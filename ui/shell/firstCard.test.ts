import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFirstCardGate } from "./firstCard";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** Whether `after()` has resolved once the pending jobs have run. */
async function opened(wait: Promise<void>): Promise<boolean> {
  let done = false;
  void wait.then(() => (done = true));
  await vi.advanceTimersByTimeAsync(0);
  return done;
}

describe("the start's wait for the first card", () => {
  it("opens when the side bar's first read settles, and stays open", async () => {
    const gate = createFirstCardGate(400);
    const waiting = gate.after();
    expect(await opened(waiting)).toBe(false);
    gate.settled();
    expect(await opened(waiting)).toBe(true);
    gate.settled();
    expect(await opened(gate.after())).toBe(true);
  });

  it("opens by itself the wait after the first ask when the side bar never reads", async () => {
    const gate = createFirstCardGate(400);
    // Nothing counts before the first ask: a gate nobody waits on holds nothing.
    await vi.advanceTimersByTimeAsync(1_000);
    const first = gate.after();
    await vi.advanceTimersByTimeAsync(300);
    const second = gate.after();
    expect(await opened(first)).toBe(false);
    await vi.advanceTimersByTimeAsync(99);
    expect(await opened(second)).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await opened(first)).toBe(true);
    expect(await opened(second)).toBe(true);
  });

  it("settled before anyone asks: nothing waits", async () => {
    const gate = createFirstCardGate(400);
    gate.settled();
    expect(await opened(gate.after())).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });
});
