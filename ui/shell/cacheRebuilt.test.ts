import { describe, expect, it, vi } from "vitest";
import { REBUILT_TOAST_BODY, REBUILT_TOAST_TITLE, tellCacheRebuilt } from "./cacheRebuilt";

// A stand-in for the cache's announcements: past remakings replayed to each
// new subscriber, as the cache layer does.
function announcer() {
  const past: string[] = [];
  const listeners = new Set<(kept: string) => void>();
  return {
    subscribe(listener: (kept: string) => void) {
      listeners.add(listener);
      for (const kept of past) listener(kept);
      return () => void listeners.delete(listener);
    },
    remade(kept: string) {
      past.push(kept);
      for (const l of listeners) l(kept);
    },
    listening: () => listeners.size,
  };
}

describe("telling the member of a cache made anew", () => {
  it("one toast and one sync per remaking, also across mounts and for one made before the mount", () => {
    const cache = announcer();
    const seen = new Set<string>();
    const showToast = vi.fn();
    const resync = vi.fn();
    cache.remade("/c/harmonela.db.danificado-1");

    const stop = tellCacheRebuilt({ subscribe: cache.subscribe, showToast, resync }, seen);
    expect(showToast).toHaveBeenCalledWith(REBUILT_TOAST_TITLE, REBUILT_TOAST_BODY);
    expect(resync).toHaveBeenCalledTimes(1);

    // Mounted again (after signing in anew): nothing is told twice.
    stop();
    expect(cache.listening()).toBe(0);
    tellCacheRebuilt({ subscribe: cache.subscribe, showToast, resync }, seen);
    expect(showToast).toHaveBeenCalledTimes(1);

    cache.remade("/c/harmonela.db.danificado-2");
    expect(showToast).toHaveBeenCalledTimes(2);
    expect(resync).toHaveBeenCalledTimes(2);
  });
});
