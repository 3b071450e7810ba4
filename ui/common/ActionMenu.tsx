import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { AlertTriangle, Loader2, MoreVertical } from "lucide-react";
import { useOnline } from "../data/online";
import { focusables, returnFocus, wrapTab } from "./focus";

export interface ActionMenuConfirm {
  /** The question shown in place of the entries, e.g. "Excluir este culto?". */
  question: ReactNode;
  /** Label of the red confirm button, e.g. "Excluir". */
  confirmLabel: string;
  /** Label while the action runs; defaults to "Excluindo…". */
  busyLabel?: string;
  /** Why the last attempt failed, shown in red under the question. */
  error?: ReactNode;
}

export interface ActionMenuItem {
  key: string;
  label: ReactNode;
  icon?: ReactNode;
  /**
   * The action. For a destructive entry it runs on confirmation; while a
   * returned promise is pending the confirmation shows its busy state. The
   * menu closes when the action has finished (or failed: reporting the
   * failure is the action's business), except that a destructive action
   * answering false keeps its confirmation open, so the failure it put in
   * `destructive.error` stays in view and the user can try again.
   */
  onSelect: () => void | Promise<unknown>;
  /** Red entry that asks for confirmation inside the menu first. */
  destructive?: ActionMenuConfirm;
  disabled?: boolean;
  /** Plain tooltip of the entry (e.g. why it is disabled). */
  title?: string;
  /** Disabled with "Sem conexão" while offline. */
  needsNetwork?: boolean;
  /**
   * An entry that asks which one first: choosing it replaces the entries
   * with `title` and these, and one of them is the action (`onSelect` of
   * the entry itself is not called).
   */
  choices?: { title: string; items: readonly ActionMenuItem[] };
}

export type ActionMenuPlacement = "default" | "section";

export interface ActionMenuProps {
  items: readonly ActionMenuItem[];
  /** Section headers sit tighter: 4 px gap and 180 px width instead of 6 and 200. */
  placement?: ActionMenuPlacement;
  triggerClassName?: string;
  /** Size of the three-dots icon. */
  iconSize?: number;
  onOpenChange?: (open: boolean) => void;
  /**
   * Whose menu it is, where one menu serves one thing after another (a list
   * card given another song): a menu open for one owner is closed for the
   * next, and `onOpenChange(false)` says so. The menu stays mounted, which
   * costs a list far less than a new one for every card a search reuses.
   */
  owner?: string;
}

const GAP = { default: 6, section: 4 } as const;
const MIN_WIDTH = { default: 200, section: 180 } as const;

interface Anchor {
  top: number;
  right: number;
}

function anchorOf(trigger: HTMLElement, placement: ActionMenuPlacement): Anchor {
  const rect = trigger.getBoundingClientRect();
  return { top: rect.bottom + GAP[placement], right: rect.right };
}

/**
 * The three-dots trigger and, while open, its menu. A closed menu is only
 * its button: lists mount one per row, so what the open menu needs (its
 * position, its listeners, the network state of its entries) lives in the
 * panel and exists only while the menu is open.
 */
export function ActionMenu({ items, placement = "default", triggerClassName, iconSize = 16, onOpenChange, owner = "" }: ActionMenuProps) {
  // The owner the menu is open for, null while closed.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const open = openFor === owner;
  const triggerRef = useRef<HTMLButtonElement>(null);
  // The same element at every render: the icon is not drawn again when a
  // list's card is updated.
  const dots = useMemo(() => <MoreVertical size={iconSize} aria-hidden="true" />, [iconSize]);

  const setOpenState = useCallback(
    (next: boolean) => {
      setOpenFor(next ? owner : null);
      onOpenChange?.(next);
    },
    [onOpenChange, owner],
  );
  const close = useCallback(() => setOpenState(false), [setOpenState]);

  // Open for an owner that is gone: closed, also for the owner's holder, so
  // the menu does not open again if that owner comes back.
  useLayoutEffect(() => {
    if (openFor !== null && openFor !== owner) {
      setOpenFor(null);
      onOpenChange?.(false);
    }
  }, [openFor, owner, onOpenChange]);

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className={`action-menu-trigger${triggerClassName ? ` ${triggerClassName}` : ""}`}
        aria-label="Mais ações"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          // Cards that open on click must not open when their menu is used.
          e.stopPropagation();
          setOpenState(!open);
        }}
      >
        {dots}
      </button>
      {open && <MenuPanel items={items} placement={placement} triggerRef={triggerRef} onClose={close} />}
    </>
  );
}

interface MenuPanelProps {
  items: readonly ActionMenuItem[];
  placement: ActionMenuPlacement;
  triggerRef: RefObject<HTMLButtonElement | null>;
  onClose: () => void;
}

// Unmounted when the menu closes, which also brings a confirmation back to
// the entries.
function MenuPanel({ items, placement, triggerRef, onClose }: MenuPanelProps) {
  const online = useOnline();
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const [confirming, setConfirming] = useState<ActionMenuItem | null>(null);
  const [choosing, setChoosing] = useState<ActionMenuItem | null>(null);
  // The entry to focus when the entries show again (after "Cancelar" or "Voltar").
  const [focusKey, setFocusKey] = useState<string | null>(null);
  // Whether this confirmation was answered yet: a failure belongs to the
  // attempt that made it, not to the question asked again later.
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  const questionId = useId();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reposition = useCallback(() => {
    if (triggerRef.current) setAnchor(anchorOf(triggerRef.current, placement));
  }, [placement, triggerRef]);

  useLayoutEffect(reposition, [reposition]);

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (triggerRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("resize", reposition);
    // Capture: scrolls of any inner list do not bubble to the window.
    window.addEventListener("scroll", reposition, true);
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [reposition, onClose, triggerRef]);

  // Each view of the menu (entries, a confirmation, a choice) starts with
  // focus on its first control, or on the entry it came back to.
  const view = confirming ? `confirm:${confirming.key}` : choosing ? `choose:${choosing.key}` : "entries";
  const placed = anchor !== null;
  useEffect(() => {
    const menu = menuRef.current;
    if (!menu) return;
    const items = focusables(menu);
    const back = focusKey === null ? undefined : items.find((el) => el.dataset.key === focusKey);
    (back ?? items[0] ?? menu).focus();
  }, [placed, view]); // eslint-disable-line react-hooks/exhaustive-deps

  // Focus that was in the menu goes back to its trigger when the menu goes.
  useLayoutEffect(() => {
    const menu = menuRef.current;
    if (!placed || !menu) return;
    return () => returnFocus(triggerRef.current, menu);
  }, [placed, triggerRef]);

  const backToEntries = (from: ActionMenuItem) => {
    setFocusKey(from.key);
    setConfirming(null);
    setChoosing(null);
  };

  const choose = (item: ActionMenuItem) => {
    if (item.destructive) {
      setConfirming(item);
      setTried(false);
      return;
    }
    if (item.choices) {
      setChoosing(item);
      return;
    }
    // Focus is on the trigger before the action runs: a dialog it opens
    // hands focus back there when it closes.
    triggerRef.current?.focus();
    onClose();
    void item.onSelect();
  };

  // Arrows, Home and End walk the menu's controls; Tab stays inside it.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const menu = e.currentTarget;
    if (e.key === "Tab") {
      wrapTab(e.nativeEvent, menu);
      return;
    }
    const items = focusables(menu);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next: number;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    else return;
    e.preventDefault();
    items[next]!.focus();
  };

  const confirm = async (item: ActionMenuItem) => {
    setTried(true);
    const result = item.onSelect();
    if (result && typeof (result as Promise<unknown>).then === "function") {
      setBusy(true);
      let keepOpen = false;
      try {
        keepOpen = (await result) === false;
      } catch {
        // The action reports its own failures; the menu only has to close.
      }
      if (!mounted.current) return;
      if (keepOpen) {
        setBusy(false);
        return;
      }
    }
    onClose();
  };

  // The entry as the owner draws it now: its error may have changed since it was chosen.
  const confirmingNow = confirming ? (items.find((i) => i.key === confirming.key) ?? confirming) : null;
  const choosingNow = choosing ? (items.find((i) => i.key === choosing.key) ?? choosing) : null;

  const renderEntries = (list: readonly ActionMenuItem[]) =>
    list.map((item) => {
      const offline = item.needsNetwork === true && !online;
      const disabled = item.disabled === true || offline;
      return (
        <button
          key={item.key}
          type="button"
          role="menuitem"
          data-key={item.key}
          className={`action-menu-item${item.destructive ? " destructive" : ""}`}
          disabled={disabled}
          title={offline ? "Sem conexão" : item.title}
          onClick={() => choose(item)}
        >
          {item.icon}
          <span>{item.label}</span>
        </button>
      );
    });

  const renderChoices = (item: ActionMenuItem, choices: NonNullable<ActionMenuItem["choices"]>) => (
    <div className="action-menu-choices" role="group" aria-label={choices.title}>
      <div className="action-menu-caption">{choices.title}</div>
      {renderEntries(choices.items)}
      <div className="action-menu-buttons">
        <button type="button" className="action-menu-cancel" onClick={() => backToEntries(item)}>
          Voltar
        </button>
      </div>
    </div>
  );

  const renderConfirm = (item: ActionMenuItem, confirmation: ActionMenuConfirm) => (
    <div className="action-menu-confirm">
      <div className="action-menu-question">
        <AlertTriangle size={16} aria-hidden="true" />
        <span id={questionId}>{confirmation.question}</span>
      </div>
      {tried && confirmation.error ? (
        <p className="action-menu-error" role="alert">
          {confirmation.error}
        </p>
      ) : null}
      <div className="action-menu-buttons">
        <button type="button" className="action-menu-cancel" disabled={busy} onClick={() => backToEntries(item)}>
          Cancelar
        </button>
        <button type="button" className="action-menu-confirm-button" disabled={busy} onClick={() => void confirm(item)}>
          {busy && <Loader2 size={14} className="animate-spin-smooth" aria-hidden="true" />}
          {busy ? (confirmation.busyLabel ?? "Excluindo…") : confirmation.confirmLabel}
        </button>
      </div>
    </div>
  );

  if (!anchor) return null;
  return createPortal(
    <div
      ref={menuRef}
      // The inline confirmation replaces the entries: a question with its
      // two answers, no longer a list of menu entries.
      {...(confirmingNow?.destructive
        ? { role: "alertdialog", "aria-labelledby": questionId }
        : { role: "menu" })}
      className="action-menu"
      style={{
        top: `${anchor.top}px`,
        left: `${anchor.right}px`,
        transform: "translateX(-100%)",
        minWidth: `${MIN_WIDTH[placement]}px`,
      }}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={onKeyDown}
    >
      {confirmingNow?.destructive
        ? renderConfirm(confirmingNow, confirmingNow.destructive)
        : choosingNow?.choices
          ? renderChoices(choosingNow, choosingNow.choices)
          : renderEntries(items)}
    </div>,
    document.body,
  );
}
