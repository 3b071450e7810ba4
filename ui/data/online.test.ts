import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.resetModules();
});

async function loadWith(initial: boolean) {
  vi.spyOn(navigator, "onLine", "get").mockReturnValue(initial);
  vi.resetModules();
  return import("./online");
}

describe("online flag", () => {
  it.each([true, false])("starts from the web view's state (%s)", async (initial) => {
    const { isOnline } = await loadWith(initial);
    expect(isOnline()).toBe(initial);
  });

  it("follows the offline and online notifications and re-renders readers", async () => {
    const { isOnline, useOnline } = await loadWith(true);
    const { result } = renderHook(() => useOnline());
    expect(result.current).toBe(true);
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(result.current).toBe(false);
    expect(isOnline()).toBe(false);
    act(() => void window.dispatchEvent(new Event("online")));
    expect(result.current).toBe(true);
  });
});
