import "@testing-library/jest-dom/vitest";
import { afterAll } from "vitest";

// A timer a test file leaves behind (a module's settle check, a toast's
// fade) must not fire once the file's page is torn down: it would meet no
// `window` and fail the run for a test that had already passed. Timers made
// on the real clock are remembered and the ones still waiting are dropped
// when the file ends; fake clocks are the tests' own business.
const waiting = new Set<ReturnType<typeof setTimeout>>();
const realSetTimeout = globalThis.setTimeout;
const realSetInterval = globalThis.setInterval;
const realClearTimeout = globalThis.clearTimeout;
const realClearInterval = globalThis.clearInterval;

type TimerArgs = Parameters<typeof setTimeout>;

globalThis.setTimeout = Object.assign((handler: TimerArgs[0], ms?: number, ...args: unknown[]) => {
  const timer = realSetTimeout(() => {
    waiting.delete(timer);
    if (typeof handler === "function") (handler as (...a: unknown[]) => void)(...args);
  }, ms);
  waiting.add(timer);
  return timer;
}, realSetTimeout) as typeof setTimeout;

globalThis.setInterval = Object.assign((handler: TimerArgs[0], ms?: number, ...args: unknown[]) => {
  const timer = realSetInterval(handler as (...a: unknown[]) => void, ms, ...args);
  waiting.add(timer);
  return timer;
}, realSetInterval) as typeof setInterval;

globalThis.clearTimeout = ((timer?: ReturnType<typeof setTimeout>) => {
  if (timer !== undefined) waiting.delete(timer);
  realClearTimeout(timer);
}) as typeof clearTimeout;

globalThis.clearInterval = ((timer?: ReturnType<typeof setInterval>) => {
  if (timer !== undefined) waiting.delete(timer);
  realClearInterval(timer);
}) as typeof clearInterval;

afterAll(() => {
  for (const timer of waiting) {
    realClearTimeout(timer);
    realClearInterval(timer);
  }
  waiting.clear();
});
