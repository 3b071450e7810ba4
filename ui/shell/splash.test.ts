// The index page's own splash script, run as the page runs it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import script from "../index/splash.js?raw";
import { SPLASH_HOLD_KEY, holdSplash } from "./ready";

function loadPage() {
  document.body.innerHTML = '<div id="boot-splash"></div><div id="root"></div>';
  // The page's boot script (its splash part), in this window, as the first thing that runs.
  new Function(script)();
}

const splash = () => document.getElementById("boot-splash");
const ready = () => window.dispatchEvent(new Event("harmonela-ready"));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  Reflect.deleteProperty(window, SPLASH_HOLD_KEY);
  vi.useRealTimers();
});

describe("boot splash", () => {
  it("with no signal at all, the 5 s fallback fades it and removes it 260 ms later", () => {
    loadPage();
    vi.advanceTimersByTime(4_999);
    expect(splash()).not.toHaveClass("hide");
    vi.advanceTimersByTime(1);
    expect(splash()).toHaveClass("hide");
    vi.advanceTimersByTime(259);
    expect(splash()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(splash()).toBeNull();
  });

  it("an early ready fades it once; later dispatches (the shell, sign-in, fallback) change nothing", () => {
    loadPage();
    const node = splash()!;
    const removals = vi.spyOn(node, "remove");
    vi.advanceTimersByTime(800);
    ready();
    expect(node).toHaveClass("hide");
    vi.advanceTimersByTime(100);
    ready();
    vi.advanceTimersByTime(160);
    expect(splash()).toBeNull();
    ready();
    vi.advanceTimersByTime(10_000);
    expect(removals).toHaveBeenCalledTimes(1);
    expect(splash()).toBeNull();
  });

  it("the fallback waits while the shell holds the splash, then fires when the hold ends", () => {
    loadPage();
    vi.advanceTimersByTime(1_000);
    // The boot reading a slow secret store: 20 s more from now.
    holdSplash(20_000);
    vi.advanceTimersByTime(18_999);
    expect(splash()).not.toHaveClass("hide");
    vi.advanceTimersByTime(1_001);
    expect(splash()).toHaveClass("hide");
  });
});
