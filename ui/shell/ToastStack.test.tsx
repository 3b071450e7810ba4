import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Toasts = typeof import("../common/toastStore");
let showToast: Toasts["showToast"];
let toastError: Toasts["toastError"];
let toastSuccess: Toasts["toastSuccess"];
let ToastStack: typeof import("./ToastStack").ToastStack;

// Each test gets the store as a new run starts it, and the stack drawing that store.
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  ({ showToast, toastError, toastSuccess } = await import("../common/toastStore"));
  ({ ToastStack } = await import("./ToastStack"));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("ToastStack", () => {
  it("is absent without toasts and lists them oldest first, each with its title and body", () => {
    const { container } = render(<ToastStack />);
    expect(container).toBeEmptyDOMElement();
    act(() => {
      toastSuccess("MP3 exportado", "/home/ana/Downloads/Santo_ Ao Vivo_.mp3");
      toastError("Falha ao exportar MP3", "Tente novamente.");
    });
    const toasts = screen.getAllByRole("status");
    expect(toasts.map((t) => [t.dataset.kind, t.getAttribute("aria-live"), t.textContent])).toEqual([
      ["success", "polite", "MP3 exportado/home/ana/Downloads/Santo_ Ao Vivo_.mp3"],
      ["error", "polite", "Falha ao exportar MP3Tente novamente."],
    ]);
  });

  it("a toast of duration 0 stays until Fechar; an error toast leaves after 6 s", () => {
    render(<ToastStack />);
    act(() => {
      showToast("info", "Fica", undefined, 0);
      toastError("Some", "logo");
    });
    act(() => vi.advanceTimersByTime(5_999));
    expect(screen.getAllByRole("status")).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getAllByRole("status").map((t) => t.textContent)).toEqual(["Fica"]);

    act(() => vi.advanceTimersByTime(3_600_000));
    expect(screen.getByRole("status")).toHaveTextContent("Fica");
    fireEvent.click(screen.getByRole("button", { name: "Fechar" }));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
