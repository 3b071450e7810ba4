import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { startCustomScrollbars } from "./customScroll";
import { DialogFrame, SongDialogFrame } from "./DialogFrame";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("DialogFrame", () => {
  it("closes on a press on the overlay or the x, not on presses inside the panel", () => {
    const onClose = vi.fn();
    render(
      <DialogFrame title="Novo culto" width="28rem" onClose={onClose}>
        <input aria-label="Nome" />
      </DialogFrame>,
    );
    const dialog = screen.getByRole("dialog", { name: "Novo culto" });
    expect(dialog.style.width).toBe("28rem");
    fireEvent.mouseDown(screen.getByRole("textbox", { name: "Nome" }));
    fireEvent.mouseDown(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Fechar" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("forms a layer of its own, so the scroll thumbs of its lists go into it", async () => {
    const stop = startCustomScrollbars();
    try {
      render(
        <DialogFrame title="Adicionar música" onClose={() => {}}>
          <div className="styled-scroll" />
        </DialogFrame>,
      );
      await act(async () => {});
      const thumb = document.querySelector(".custom-scroll-thumb");
      expect(thumb?.parentElement).toBe(screen.getByTestId("dialog-overlay"));
    } finally {
      stop();
    }
  });
});

describe("SongDialogFrame", () => {
  it("stays for its exit animation after closing, then leaves", () => {
    vi.useFakeTimers();
    const { rerender } = render(<SongDialogFrame open={false} title="Editar música" onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();

    rerender(<SongDialogFrame open title="Editar música" onClose={() => {}} />);
    const overlay = screen.getByTestId("dialog-overlay");
    expect(overlay).toHaveClass("song");
    expect(overlay).not.toHaveClass("closing");
    expect(screen.getByRole("dialog").style.width).toBe("420px");

    rerender(<SongDialogFrame open={false} title="Editar música" onClose={() => {}} />);
    expect(screen.getByTestId("dialog-overlay")).toHaveClass("closing");
    act(() => vi.advanceTimersByTime(179));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("reopening during the exit cancels the removal", () => {
    vi.useFakeTimers();
    const { rerender } = render(<SongDialogFrame open title="Adicionar música" onClose={() => {}} />);
    rerender(<SongDialogFrame open={false} title="Adicionar música" onClose={() => {}} />);
    act(() => vi.advanceTimersByTime(100));
    rerender(<SongDialogFrame open title="Adicionar música" onClose={() => {}} />);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByTestId("dialog-overlay")).not.toHaveClass("closing");
  });
});
