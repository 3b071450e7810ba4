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

  it("a toast that goes with focus in it hands focus to the next one, then back to where it came from", () => {
    render(
      <>
        <button type="button">Tocar tudo</button>
        <ToastStack />
      </>,
    );
    act(() => {
      showToast("info", "Primeiro", undefined, 0);
      showToast("info", "Segundo", undefined, 0);
      toastError("Terceiro", "some em 6 s");
    });
    const from = screen.getByRole("button", { name: "Tocar tudo" });
    const closes = () => screen.queryAllByRole("button", { name: "Fechar" });
    act(() => from.focus());
    act(() => closes()[0]!.focus());
    fireEvent.click(closes()[0]!);
    expect(document.activeElement?.closest(".toast")).toHaveTextContent("Segundo");
    // The last one, timed out while it has focus: the one before takes it.
    act(() => closes()[1]!.focus());
    act(() => vi.advanceTimersByTime(6_000));
    expect(document.activeElement?.closest(".toast")).toHaveTextContent("Segundo");
    fireEvent.click(closes()[0]!);
    expect(closes()).toHaveLength(0);
    expect(from).toHaveFocus();
  });
});
