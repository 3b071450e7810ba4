import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Toasts = typeof import("./toastStore");
let dismissToast: Toasts["dismissToast"];
let showToast: Toasts["showToast"];
let toastError: Toasts["toastError"];
let toastSuccess: Toasts["toastSuccess"];
let useToastStore: Toasts["useToastStore"];

const ids = () => useToastStore.getState().items.map((t) => t.id);

// Each test gets the store as a new run starts it: no toasts, next id "t1".
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  ({ dismissToast, showToast, toastError, toastSuccess, useToastStore } = await import("./toastStore"));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("toast store", () => {
  it("numbers toasts t1, t2 … in order and keeps them oldest first", () => {
    expect(showToast("info", "um")).toBe("t1");
    expect(toastSuccess("dois", "corpo")).toBe("t2");
    expect(toastError("três", "falhou")).toBe("t3");
    expect(useToastStore.getState().items).toEqual([
      { id: "t1", kind: "info", title: "um", duration: 4000 },
      { id: "t2", kind: "success", title: "dois", body: "corpo", duration: 4000 },
      { id: "t3", kind: "error", title: "três", body: "falhou", duration: 6000 },
    ]);
  });

  it("does not reuse ids after a toast goes away", () => {
    dismissToast(showToast("info", "a"));
    expect(showToast("info", "b")).toBe("t2");
  });

  it.each([
    ["show with the default", () => showToast("info", "x"), 4000],
    ["show with 1500 ms", () => showToast("info", "x", undefined, 1500), 1500],
    ["success with the default", () => toastSuccess("MP3 exportado", "/tmp/a.mp3"), 4000],
    ["success with 10 s", () => toastSuccess("ok", undefined, 10_000), 10_000],
    ["error (always 6 s)", () => toastError("Falha ao exportar MP3", "Tente novamente."), 6000],
  ])("%s stays exactly its duration", (_name, make, ms) => {
    const id = make();
    vi.advanceTimersByTime(ms - 1);
    expect(ids()).toEqual([id]);
    vi.advanceTimersByTime(1);
    expect(ids()).toEqual([]);
  });

  it.each([0, -5])("a duration of %i keeps the toast until dismissed", (duration) => {
    const id = showToast("success", "fica", undefined, duration);
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(ids()).toEqual([id]);
    dismissToast(id);
    expect(ids()).toEqual([]);
  });

  it("removes only the toast whose time is up", () => {
    const short = showToast("info", "curto", undefined, 1000);
    const long = showToast("info", "longo", undefined, 3000);
    const err = toastError("erro");
    vi.advanceTimersByTime(1000);
    expect(ids()).toEqual([long, err]);
    vi.advanceTimersByTime(2000);
    expect(ids()).toEqual([err]);
    expect(short).toBe("t1");
  });

  it("ignores dismissing an unknown or already removed id, and a dismissed toast's timer does nothing later", () => {
    const a = showToast("info", "a", undefined, 1000);
    dismissToast(a);
    const before = useToastStore.getState().items;
    dismissToast(a);
    dismissToast("t99");
    expect(useToastStore.getState().items).toBe(before);
    const b = showToast("info", "b", undefined, 0);
    vi.advanceTimersByTime(5000);
    expect(ids()).toEqual([b]);
  });
});
