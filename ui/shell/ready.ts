// The index page removes its splash on the first "harmonela-ready"; later
// dispatches do nothing, so every place that knows the boot has settled may
// announce it.
export const READY_EVENT = "harmonela-ready";

/**
 * Marks a step of the start on the page's timeline, for the start-up
 * benchmark's breakdown ("harmonela:" + step).
 */
export function markStart(step: string): void {
  // Not every page environment keeps a timeline (tests).
  performance.mark?.(`harmonela:${step}`);
}

/** Read by the index page's fallback timer (milliseconds since the epoch). */
export const SPLASH_HOLD_KEY = "__harmonelaSplashHoldUntil";

export function announceReady(): void {
  window.dispatchEvent(new Event(READY_EVENT));
}

/**
 * Keeps the index page's fallback from removing the splash for `ms` more:
 * the boot is waiting on something that has a deadline of its own (the
 * secret store), and an empty window is no better than the splash.
 */
export function holdSplash(ms: number): void {
  (window as unknown as Record<string, unknown>)[SPLASH_HOLD_KEY] = Date.now() + ms;
}
