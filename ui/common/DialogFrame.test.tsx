import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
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

/** A page with a button that opens a dialog holding `content`; the dialog's close action closes it. */
function Opener({ content, song = false }: { content: React.ReactNode; song?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Novo culto
      </button>
      <button type="button">Outro</button>
      {song ? (
        <SongDialogFrame open={open} title="Editar música" onClose={() => setOpen(false)}>
          {content}
        </SongDialogFrame>
      ) : (
        open && (
          <DialogFrame title="Novo culto" onClose={() => setOpen(false)}>
            {content}
          </DialogFrame>
        )
      )}
    </>
  );
}

const FORM = (
  <>
    <input aria-label="Nome" />
    <input aria-label="Oculto" style={{ display: "none" }} />
    <input aria-label="Data" />
    <button type="button" disabled>
      Salvar
    </button>
    <button type="button">Cancelar</button>
  </>
);

describe("focus in a dialog", () => {
  const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

  it.each([
    ["the first control of the content", FORM, "Nome"],
    ["a control that asks for it", (<><input aria-label="Nome" /><input aria-label="Data" autoFocus /></>), "Data"],
    ["the close button when the content has no control", <p>Excluir a seção?</p>, "Fechar"],
  ])("moves on opening to %s", async (_name, content, expected) => {
    const user = userEvent.setup();
    render(<Opener content={content} />);
    await user.click(screen.getByRole("button", { name: "Novo culto" }));
    expect(focused()).toBe(expected);
  });

  it("wraps Tab and Shift+Tab around the dialog's controls, skipping hidden and disabled ones", async () => {
    const user = userEvent.setup();
    render(<Opener content={FORM} />);
    await user.click(screen.getByRole("button", { name: "Novo culto" }));
    const order: (string | null | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      order.push(focused());
    }
    expect(order).toEqual(["Data", "Cancelar", "Fechar", "Nome"]);
    await user.tab({ shift: true });
    expect(focused()).toBe("Fechar");
    await user.tab({ shift: true });
    expect(focused()).toBe("Cancelar");
  });

  it.each([
    ["the x", false, () => fireEvent.click(screen.getByRole("button", { name: "Fechar" }))],
    ["a press on the overlay", false, () => fireEvent.mouseDown(screen.getByTestId("dialog-overlay"))],
    ["the x of a song dialog, as its exit starts", true, () => fireEvent.click(screen.getByRole("button", { name: "Fechar" }))],
  ])("gives focus back to the opener when closed by %s", async (_name, song, close) => {
    const user = userEvent.setup();
    render(<Opener content={FORM} song={song} />);
    const opener = screen.getByRole("button", { name: "Novo culto" });
    await user.click(opener);
    expect(opener).not.toHaveFocus();
    act(() => close());
    expect(opener).toHaveFocus();
  });

  it("leaves focus alone on closing when it has already moved out of the dialog", async () => {
    const user = userEvent.setup();
    const { rerender } = render(
      <>
        <button type="button">Novo culto</button>
        <button type="button">Outro</button>
        <DialogFrame title="Novo culto" onClose={() => {}}>
          {FORM}
        </DialogFrame>
      </>,
    );
    await user.click(screen.getByRole("textbox", { name: "Data" }));
    act(() => screen.getByRole("button", { name: "Outro" }).focus());
    rerender(
      <>
        <button type="button">Novo culto</button>
        <button type="button">Outro</button>
      </>,
    );
    expect(screen.getByRole("button", { name: "Outro" })).toHaveFocus();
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
