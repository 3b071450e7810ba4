// Keeping the keyboard's focus where the member works: the surfaces that
// cover the page (dialogs, the expanded player, the player's queue) hold Tab
// inside them while they are up and hand focus back to whatever had it
// before they came. A surface that went away with focus inside must not
// leave it on the page's body, where the next Tab starts from the top.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[contenteditable="true"]',
  '[tabindex]:not([tabindex="-1"])',
].join(",");

function shown(el: HTMLElement): boolean {
  if (el.closest("[aria-hidden=true], [inert]")) return false;
  if (typeof el.checkVisibility === "function") return el.checkVisibility();
  // Without it (a document without layout, as in tests): the hidden
  // attribute and the element's own display.
  return !el.closest("[hidden]") && getComputedStyle(el).display !== "none";
}

/** The elements Tab can reach inside `root`, in document order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(shown);
}

/** Whether nothing in particular holds focus (it fell to the body with a removed element). */
export function focusIsLost(): boolean {
  const current = document.activeElement;
  return current === null || current === document.body || !current.isConnected;
}

/**
 * Tab and Shift+Tab wrap around the controls of `root`; a Tab from outside
 * them comes back in. Other keys, and a Tab another handler took, pass.
 */
export function wrapTab(e: KeyboardEvent, root: HTMLElement): void {
  if (e.key !== "Tab" || e.defaultPrevented) return;
  const items = focusables(root);
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) {
    e.preventDefault();
    return;
  }
  const current = document.activeElement;
  const outside = !(current instanceof HTMLElement) || !items.includes(current);
  if (e.shiftKey && (current === first || outside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (current === last || outside)) {
    e.preventDefault();
    first.focus();
  }
}

/** Gives focus back to `opener` when it is still on the page and focus is lost or still inside `inside`. */
export function returnFocus(opener: Element | null, inside: Element | null): void {
  const current = document.activeElement;
  const ours = focusIsLost() || (inside !== null && current !== null && inside.contains(current));
  if (ours && opener instanceof HTMLElement && opener.isConnected) opener.focus();
}

export interface FocusTrapOptions {
  /** The trap holds only while true. */
  active: boolean;
  /** Where focus goes when the trap starts and it is not inside yet (default: the first control). */
  initial?: (root: HTMLElement) => HTMLElement | null;
  /** Where Tab wraps (default: the trap's own element). */
  tabRoot?: RefObject<HTMLElement | null>;
}

/**
 * Focus inside a surface for as long as it is active: it moves in when the
 * surface comes, Tab wraps inside it, and when the surface goes (or stops
 * being active) focus returns to the element that had it before. The key
 * listener is a native one on the element: keys of menus portaled elsewhere
 * reach React's tree through it but are not the surface's to wrap.
 */
export function useFocusTrap(ref: RefObject<HTMLElement | null>, { active, initial, tabRoot }: FocusTrapOptions): void {
  // Who had focus when the trap became active, read while rendering:
  // a control's autoFocus inside the surface moves focus before any effect runs.
  const opener = useRef<Element | null>(null);
  const wasActive = useRef(false);
  if (active && !wasActive.current && typeof document !== "undefined") opener.current = document.activeElement;
  wasActive.current = active;
  // Read when needed: a new function at every render does not restart the trap.
  const options = useRef({ initial, tabRoot });
  options.current = { initial, tabRoot };
  useEffect(() => {
    const root = ref.current;
    if (!active || !root) return;
    if (!root.contains(document.activeElement)) {
      const target = options.current.initial?.(root) ?? focusables(root)[0] ?? root;
      target.focus();
    }
    const onKeyDown = (e: KeyboardEvent) => wrapTab(e, options.current.tabRoot?.current ?? root);
    root.addEventListener("keydown", onKeyDown);
    return () => {
      root.removeEventListener("keydown", onKeyDown);
      returnFocus(opener.current, root);
    };
  }, [active, ref]);
}

/**
 * When the element goes away while focus is inside it (a toast that timed
 * out, a card the side bar no longer shows), focus moves to what `fallback`
 * names, instead of falling to the page's body. Run before the element
 * leaves the page, while it still holds focus.
 */
export function useFocusFallback(ref: RefObject<HTMLElement | null>, fallback: () => HTMLElement | null | undefined): void {
  const latest = useRef(fallback);
  latest.current = fallback;
  useLayoutEffect(() => {
    const el = ref.current;
    return () => {
      if (el && el.contains(document.activeElement)) latest.current()?.focus();
    };
  }, [ref]);
}
