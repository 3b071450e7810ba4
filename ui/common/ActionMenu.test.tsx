import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useOnlineStore } from "../data/online";
import { ActionMenu, type ActionMenuItem } from "./ActionMenu";
import { DialogFrame } from "./DialogFrame";

/** Where the trigger sits; tests move it to simulate scrolling and resizing. */
const triggerBox = { top: 80, bottom: 108, left: 952, right: 980 };

function renderMenu(items: ActionMenuItem[], placement?: "default" | "section") {
  const onCardClick = vi.fn();
  render(
    <div onClick={onCardClick}>
      <div className="styled-scroll" data-testid="list">
        <ActionMenu items={items} placement={placement} />
      </div>
      <p>fora</p>
    </div>,
  );
  const trigger = screen.getByRole("button", { name: "Mais ações" });
  trigger.getBoundingClientRect = () =>
    ({ ...triggerBox, width: triggerBox.right - triggerBox.left, height: triggerBox.bottom - triggerBox.top, x: triggerBox.left, y: triggerBox.top }) as DOMRect;
  return { trigger, onCardClick };
}

const edit = (onSelect = vi.fn()): ActionMenuItem => ({ key: "edit", label: "Editar", onSelect });
const remove = (onSelect: ActionMenuItem["onSelect"] = vi.fn()): ActionMenuItem => ({
  key: "delete",
  label: "Excluir",
  onSelect,
  destructive: { question: "Excluir este culto?", confirmLabel: "Excluir" },
});

beforeEach(() => {
  Object.assign(triggerBox, { top: 80, bottom: 108, left: 952, right: 980 });
  useOnlineStore.setState({ online: true });
});
afterEach(cleanup);

describe("ActionMenu placement", () => {
  it.each([
    ["default", 114, "200px"],
    ["section", 112, "180px"],
  ] as const)("%s: top under the trigger, right edge on the trigger's right edge", async (placement, top, minWidth) => {
    const user = userEvent.setup();
    const { trigger } = renderMenu([edit()], placement);
    await user.click(trigger);
    const menu = screen.getByRole("menu");
    expect(menu.style.top).toBe(`${top}px`);
    expect(menu.style.left).toBe("980px");
    expect(menu.style.transform).toBe("translateX(-100%)");
    expect(menu.style.minWidth).toBe(minWidth);
    expect(menu.parentElement).toBe(document.body);
  });

  it("follows the trigger when an inner list scrolls and when the window resizes", async () => {
    const user = userEvent.setup();
    const { trigger } = renderMenu([edit()]);
    await user.click(trigger);
    Object.assign(triggerBox, { top: 20, bottom: 48, right: 700 });
    act(() => void fireEvent.scroll(screen.getByTestId("list")));
    const menu = screen.getByRole("menu");
    expect(menu.style.top).toBe("54px");
    expect(menu.style.left).toBe("700px");
    Object.assign(triggerBox, { bottom: 300, right: 400 });
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(menu.style.top).toBe("306px");
    expect(menu.style.left).toBe("400px");
  });
});

describe("ActionMenu behaviour", () => {
  it("toggles from the trigger without reaching the card under it, and closes on an outside press or Escape", async () => {
    const user = userEvent.setup();
    const { trigger, onCardClick } = renderMenu([edit()]);
    await user.click(trigger);
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    await user.click(trigger);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onCardClick).not.toHaveBeenCalled();

    await user.click(trigger);
    await user.click(screen.getByRole("menu"));
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await user.click(screen.getByText("fora"));
    expect(screen.queryByRole("menu")).toBeNull();

    await user.click(trigger);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("serving one owner after another (a reused list card): a menu open for one is closed for the next and stays closed if it comes back", async () => {
    const user = userEvent.setup();
    const onOpenChange = vi.fn();
    const menu = (owner: string) => <ActionMenu items={[edit()]} owner={owner} onOpenChange={onOpenChange} />;
    const { rerender } = render(menu("a"));
    const trigger = screen.getByRole("button", { name: "Mais ações" });
    await user.click(trigger);
    expect(screen.getByRole("menu")).toBeInTheDocument();
    expect(onOpenChange).toHaveBeenLastCalledWith(true);

    rerender(menu("b"));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    rerender(menu("a"));
    expect(screen.queryByRole("menu")).toBeNull();

    // The same button, and it opens for the owner it now serves.
    expect(screen.getByRole("button", { name: "Mais ações" })).toBe(trigger);
    await user.click(trigger);
    expect(screen.getByRole("menu")).toBeInTheDocument();
    rerender(menu("a"));
    expect(screen.getByRole("menu")).toBeInTheDocument();
  });

  it("runs a plain entry at once and closes", async () => {
    const user = userEvent.setup();
    const item = edit();
    const { trigger } = renderMenu([item]);
    await user.click(trigger);
    await user.click(screen.getByRole("menuitem", { name: "Editar" }));
    expect(item.onSelect).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("asks inline before a destructive entry; Cancelar goes back and closing resets the question", async () => {
    const user = userEvent.setup();
    const onDelete = vi.fn();
    const { trigger } = renderMenu([edit(), remove(onDelete)]);
    await user.click(trigger);
    await user.click(screen.getByRole("menuitem", { name: "Excluir" }));
    expect(onDelete).not.toHaveBeenCalled();
    expect(screen.getByText("Excluir este culto?")).toBeInTheDocument();
    expect(screen.queryByRole("menuitem")).toBeNull();
    // A question with two answers is no longer a menu: a screen reader reads it by its question.
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("alertdialog", { name: "Excluir este culto?" })).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Cancelar" }));
    expect(screen.getByRole("menuitem", { name: "Editar" })).toBeInTheDocument();

    await user.click(screen.getByRole("menuitem", { name: "Excluir" }));
    await user.keyboard("{Escape}");
    await user.click(trigger);
    expect(screen.getByRole("menuitem", { name: "Excluir" })).toBeInTheDocument();
    expect(onDelete).not.toHaveBeenCalled();
  });

  it("a destructive entry that answers false keeps its question open with the failure; asked again later, the old failure is gone", async () => {
    const user = userEvent.setup();
    function Owner() {
      const [error, setError] = useState<string | null>(null);
      const item = remove(async () => {
        setError("Não foi possível excluir.");
        return false;
      });
      return <ActionMenu items={[edit(), { ...item, destructive: { ...item.destructive!, error } }]} />;
    }
    render(<Owner />);
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: "Excluir" }));
    await user.click(screen.getByRole("button", { name: "Excluir" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Não foi possível excluir.");
    expect(screen.getByRole("button", { name: "Excluir" })).toBeEnabled();

    await user.click(screen.getByRole("button", { name: "Cancelar" }));
    await user.click(screen.getByRole("menuitem", { name: "Excluir" }));
    expect(screen.getByText("Excluir este culto?")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Excluir" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Não foi possível excluir.");
  });

  it.each([
    ["succeeds", (resolve: () => void) => resolve()],
    ["fails", (_resolve: () => void, reject: (e: Error) => void) => reject(new Error("rede"))],
  ])("shows Excluindo… with both buttons disabled while a slow deletion runs, then closes when it %s", async (_name, settle) => {
    const user = userEvent.setup();
    let resolve!: () => void;
    let reject!: (e: Error) => void;
    const onDelete = vi.fn(
      () =>
        new Promise<void>((res, rej) => {
          resolve = res;
          reject = rej;
        }),
    );
    const { trigger } = renderMenu([remove(onDelete)]);
    await user.click(trigger);
    await user.click(screen.getByRole("menuitem", { name: "Excluir" }));
    await user.click(screen.getByRole("button", { name: "Excluir" }));
    expect(onDelete).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Excluindo…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Cancelar" })).toBeDisabled();
    await act(async () => settle(resolve, reject));
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("disables entries that need the network while offline, with the tooltip Sem conexão", async () => {
    const user = userEvent.setup();
    const local = edit();
    const remote: ActionMenuItem = { ...remove(), needsNetwork: true };
    const { trigger } = renderMenu([local, remote]);
    useOnlineStore.setState({ online: false });
    await user.click(trigger);
    const entry = screen.getByRole("menuitem", { name: "Excluir" });
    expect(entry).toBeDisabled();
    expect(entry).toHaveAttribute("title", "Sem conexão");
    expect(screen.getByRole("menuitem", { name: "Editar" })).toBeEnabled();
    act(() => useOnlineStore.setState({ online: true }));
    expect(screen.getByRole("menuitem", { name: "Excluir" })).toBeEnabled();
  });
});

describe("ActionMenu by keyboard", () => {
  const focusedText = () => document.activeElement?.textContent;
  const items = (): ActionMenuItem[] => [
    edit(),
    { key: "off", label: "Desligada", disabled: true, onSelect: vi.fn() },
    { key: "copy", label: "Copiar", onSelect: vi.fn() },
    remove(),
  ];

  it("opens onto its first entry; arrows, Home and End walk the enabled entries round; Tab stays inside; Escape gives focus back", async () => {
    const user = userEvent.setup();
    const { trigger } = renderMenu(items());
    trigger.focus();
    await user.keyboard("{Enter}");
    expect(focusedText()).toBe("Editar");
    const walk: (string | null | undefined)[] = [];
    for (const key of ["{ArrowDown}", "{ArrowDown}", "{ArrowDown}", "{ArrowUp}", "{End}", "{Home}"]) {
      await user.keyboard(key);
      walk.push(focusedText());
    }
    expect(walk).toEqual(["Copiar", "Excluir", "Editar", "Excluir", "Excluir", "Editar"]);
    await user.tab({ shift: true });
    expect(focusedText()).toBe("Excluir");
    await user.tab();
    expect(focusedText()).toBe("Editar");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(trigger).toHaveFocus();
  });

  it("a confirmation starts on Cancelar, which goes back to its entry; Space on an entry acts once", async () => {
    const user = userEvent.setup();
    const list = items();
    const { trigger } = renderMenu(list);
    trigger.focus();
    await user.keyboard("{Enter}{End}{Enter}");
    expect(screen.getByText("Excluir este culto?")).toBeInTheDocument();
    expect(focusedText()).toBe("Cancelar");
    await user.keyboard(" ");
    expect(focusedText()).toBe("Excluir");
    await user.keyboard("{Home}{ArrowDown} ");
    expect(list[2]!.onSelect).toHaveBeenCalledTimes(1);
    expect(trigger).toHaveFocus();
  });

  it("an entry that opens a dialog: the dialog gives focus back to the trigger when it closes", async () => {
    const user = userEvent.setup();
    function Screen() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <ActionMenu items={[{ key: "edit", label: "Editar culto", onSelect: () => setOpen(true) }]} />
          {open && (
            <DialogFrame title="Editar culto" onClose={() => setOpen(false)}>
              <input aria-label="Nome" />
            </DialogFrame>
          )}
        </>
      );
    }
    render(<Screen />);
    const trigger = screen.getByRole("button", { name: "Mais ações" });
    trigger.focus();
    await user.keyboard("{Enter}{Enter}");
    expect(screen.getByRole("textbox", { name: "Nome" })).toHaveFocus();
    await user.click(screen.getByRole("button", { name: "Fechar" }));
    expect(trigger).toHaveFocus();
  });

  it("an entry with choices shows them under its title; Voltar returns to it; a choice acts and closes", async () => {
    const user = userEvent.setup();
    const toB = vi.fn();
    const { trigger } = renderMenu([
      edit(),
      {
        key: "to",
        label: "Mover para a seção…",
        onSelect: vi.fn(),
        choices: {
          title: "Mover para a seção",
          items: [
            { key: "a", label: "Louvor", disabled: true, onSelect: vi.fn() },
            { key: "b", label: "Solo", onSelect: toB },
          ],
        },
      },
    ]);
    trigger.focus();
    await user.keyboard("{Enter}{ArrowDown}{Enter}");
    expect(screen.getByRole("group", { name: "Mover para a seção" })).toBeInTheDocument();
    expect(focusedText()).toBe("Solo");
    await user.keyboard("{ArrowDown}");
    expect(focusedText()).toBe("Voltar");
    await user.keyboard("{Enter}");
    expect(focusedText()).toBe("Mover para a seção…");
    await user.keyboard("{Enter}{Enter}");
    expect(toB).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(trigger).toHaveFocus();
  });
});
