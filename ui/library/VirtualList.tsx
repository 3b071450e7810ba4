import { startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { FocusEvent, ReactNode } from "react";
import { focusables, focusIsLost } from "../common/focus";

// A scrolling list of equal-height rows that mounts only the rows in view
// (plus a few either side), so a list of thousands costs what a screenful
// costs. While it scrolls, pointer events are off, so hover effects do not
// run on every row passing under the pointer; they come back 100 ms after the
// last scroll event.
//
// Row elements belong to places in the list, not to items: row i is drawn in
// element i % pool. A new list (a keystroke in a search) is drawn in the
// elements already there, each given the item now at its place, so the page
// gets new texts in the same boxes and nothing is moved, built or removed
// (the item's component is given the new item and must drop what it held for
// the old one: an open menu, a failed picture). Scrolling hands the element
// of a row that left the view to the row that came in, and the elements
// stay in the order of their rows, which is the order of keyboard focus. Rows
// beyond the view that need an element not there yet (a longer list than
// the one before) are mounted right after the list is drawn: a keystroke pays
// for what it shows.
//
// Keyboard focus belongs to the item, not to the place: a control focused in
// a row whose element is given another item (a sync that puts a song above
// it, a search, a scroll that hands the element on) moves to the same
// control of that item's row, and to the list itself when the item has no
// row mounted any more. Left where it was, it would be on another song's
// button, and Enter would act on that song.

/** How long after the last scroll event the rows take the pointer again. */
export const SCROLL_SETTLE_MS = 100;
/** Rows mounted beyond each edge of the view. */
const OVERSCAN = 4;
// Where the element has no layout (a document without rendering), as if it
// were a window's height tall.
const FALLBACK_VIEW = 800;

export interface VirtualListProps<T> {
  items: readonly T[];
  /**
   * How many rows the list will hold, when `items` are only the first of
   * them: the scroll space is that tall from the start, so the scroll bar
   * does not jump when the rest arrive. At least the items' number.
   */
  rows?: number;
  /** Row pitch in pixels: the row's height plus the gap below it. */
  rowHeight: number;
  /** Who an item is, wherever it moves in the list: what keyboard focus follows. */
  getKey: (item: T) => string;
  renderItem: (item: T, index: number) => ReactNode;
  className?: string;
  /** Changing it scrolls back to the top (a new search, another filter). */
  resetKey?: string;
  label?: string;
}

/** The rows to mount for a scroll position, [first, last), and those of them in view. */
export interface RowRange {
  first: number;
  last: number;
  viewFirst: number;
  viewLast: number;
}

export function visibleRange(scrollTop: number, viewHeight: number, rowHeight: number, count: number): RowRange {
  const view = viewHeight > 0 ? viewHeight : FALLBACK_VIEW;
  const viewFirst = Math.min(count, Math.max(0, Math.floor(scrollTop / rowHeight)));
  const viewLast = Math.max(viewFirst, Math.min(count, Math.ceil((scrollTop + view) / rowHeight)));
  return { first: Math.max(0, viewFirst - OVERSCAN), last: Math.min(count, viewLast + OVERSCAN), viewFirst, viewLast };
}

const sameRange = (a: RowRange, b: RowRange) =>
  a.first === b.first && a.last === b.last && a.viewFirst === b.viewFirst && a.viewLast === b.viewLast;

/** The rows as last committed: the item list, the rows drawn in document order, the row elements' number. */
interface Drawn<T> {
  items: readonly T[];
  shown: readonly number[];
  pool: number;
}

/**
 * A control focused in a row: the element, the row's element, its item, and
 * its place among the row's controls (-1 for one the row draws elsewhere in
 * the page: an open menu's entry).
 */
interface RowFocus {
  el: HTMLElement;
  row: HTMLElement;
  key: string;
  place: number;
}

/** The row element (a child of the list's box) that holds `el`, if any. */
function rowOf(space: HTMLElement, el: Node): HTMLElement | null {
  let at: Node | null = el;
  while (at && at.parentNode !== space) at = at.parentNode;
  return at instanceof HTMLElement && at.dataset["slot"] !== undefined ? at : null;
}

/** The row a row element showed in the list as last committed. */
function rowIndex<T>(row: HTMLElement, { shown, pool }: Drawn<T>): number | undefined {
  const slot = Number(row.dataset["slot"]);
  return shown.find((i) => i % pool === slot);
}

/**
 * Where focus now in the list's box belongs after a commit: null to leave it
 * (the focused control still shows its item), the element of the item's
 * control now, or the box itself when the item has no row mounted.
 */
function followFocus<T>(space: HTMLElement, focus: RowFocus, drawn: Drawn<T>, getKey: (item: T) => string): HTMLElement | null {
  const { items, shown } = drawn;
  const at = focus.row.isConnected ? rowIndex(focus.row, drawn) : undefined;
  if (at !== undefined && getKey(items[at]!) === focus.key) return null;
  const n = shown.findIndex((i) => getKey(items[i]!) === focus.key);
  const moved = n < 0 ? undefined : focusables(space.children[n]!)[focus.place];
  return moved ?? space;
}

/**
 * How many row elements a view of `height` pixels can need at once: its rows,
 * one more for a row cut at each edge, and those mounted beyond its edges.
 * Row `i` is drawn in element `i % pool`, so no two mounted rows share one.
 */
export function poolSize(height: number, rowHeight: number): number {
  const view = height > 0 ? height : FALLBACK_VIEW;
  return Math.ceil(view / rowHeight) + 1 + 2 * OVERSCAN;
}

export function VirtualList<T>({ items, rows: total = 0, rowHeight, getKey, renderItem, className, resetKey, label }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const space = useRef<HTMLDivElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The scroll position and the view's height as last seen: read on scroll
  // and on resize (and once when mounted), never in a render or in a
  // keystroke's effects, where reading them would lay the page out in the
  // middle of the change.
  const view = useRef({ top: 0, height: 0 });
  // The reset key the scroll position is for: a new one scrolls to the top,
  // and this render already draws the top.
  const resetFor = useRef(resetKey);
  const top = resetFor.current === resetKey ? view.current.top : 0;
  const range = visibleRange(top, view.current.height, rowHeight, items.length);
  // Renders again when a scroll or a resize changes the rows to mount.
  const [, redraw] = useState(0);
  const drawn = useRef(range);
  const drawnHeight = useRef(view.current.height);
  // The list whose rows beyond the view are all mounted; until then only the
  // rows in view and the row elements already there are drawn.
  const [settled, setSettled] = useState<readonly T[] | null>(null);
  const settledAtOnce = useRef<readonly T[] | null>(null);
  const fresh = settled !== items && settledAtOnce.current !== items;
  // The row elements as last committed, and how many a view may need (it
  // only grows, so a smaller window does not draw every row anew).
  const mounted = useRef<ReadonlySet<number>>(new Set());
  const grown = useRef(0);
  const committed = useRef<Drawn<T>>({ items: [], shown: [], pool: 1 });
  // The control focused in a row, null while focus is elsewhere: a list
  // with nothing focused in it does nothing more in a keystroke.
  const focused = useRef<RowFocus | null>(null);
  const pool = Math.max(grown.current, poolSize(view.current.height, rowHeight));

  const remeasure = useCallback(() => {
    const next = visibleRange(view.current.top, view.current.height, rowHeight, items.length);
    if (!sameRange(drawn.current, next) || drawnHeight.current !== view.current.height) redraw((n) => n + 1);
  }, [items.length, rowHeight]);
  const latestRemeasure = useRef(remeasure);
  const latestKey = useRef(getKey);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    view.current = { top: el.scrollTop, height: el.clientHeight };
    latestRemeasure.current();
    // The first measure only: later ones come with scrolling and resizing.
  }, []);

  useLayoutEffect(() => {
    if (resetFor.current === resetKey) return;
    resetFor.current = resetKey;
    // Not when already at the top: setting the position lays the page out
    // at once, in the middle of the keystroke that changed the list.
    if (scroller.current && view.current.top !== 0) scroller.current.scrollTop = 0;
    view.current = { ...view.current, top: 0 };
  }, [resetKey]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // Called once the page is laid out: reading the box here costs nothing.
    const observer = new ResizeObserver(() => {
      view.current = { top: el.scrollTop, height: el.clientHeight };
      latestRemeasure.current();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => () => clearTimeout(settle.current), []);

  // Heard on the page's own events, not React's: a control given focus while
  // React writes the page (a closing menu handing focus back to its button,
  // in the commit that gave the row another item) is heard too, and then the
  // rows as last committed are still the ones it was focused in.
  useEffect(() => {
    const box = space.current;
    if (!box) return;
    const onFocusIn = (e: globalThis.FocusEvent) => {
      const target = e.target as HTMLElement;
      const row = rowOf(box, target);
      const at = row ? rowIndex(row, committed.current) : undefined;
      const item = at === undefined ? undefined : committed.current.items[at];
      focused.current = item === undefined ? null : { el: target, row: row!, key: latestKey.current(item), place: focusables(row!).indexOf(target) };
    };
    const onFocusOut = (e: globalThis.FocusEvent) => {
      // To somewhere else in the page (an open menu's entries too: the menu
      // hands focus back to its button when it closes). With nowhere given,
      // the next commit tells a control removed with focus from focus given up.
      const to = e.relatedTarget as Node | null;
      if (to && !box.contains(to)) focused.current = null;
    };
    box.addEventListener("focusin", onFocusIn);
    box.addEventListener("focusout", onFocusOut);
    return () => {
      box.removeEventListener("focusin", onFocusIn);
      box.removeEventListener("focusout", onFocusOut);
    };
  }, []);

  // What a row draws elsewhere in the page (an open menu's panel) is heard
  // through React, whose events come through the row; not while React
  // writes the page, but the menu's entries take focus after it.
  const onRowFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = e.currentTarget;
    if (space.current?.contains(e.target)) return;
    const at = rowIndex(row, committed.current);
    const item = at === undefined ? undefined : committed.current.items[at];
    focused.current = item === undefined ? null : { el: e.target as HTMLElement, row, key: getKey(item), place: -1 };
  };

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // Straight on the element: a state change would render every row again.
    el.style.pointerEvents = "none";
    clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      el.style.pointerEvents = "";
    }, SCROLL_SETTLE_MS);
    view.current = { top: el.scrollTop, height: view.current.height || el.clientHeight };
    remeasure();
  };

  const keys = new Set<number>();
  const shown: number[] = [];
  const rows: ReactNode[] = [];
  let deferred = false;
  for (let i = range.first; i < range.last; i++) {
    const key = i % pool;
    if (fresh && (i < range.viewFirst || i >= range.viewLast) && !mounted.current.has(key)) {
      deferred = true;
      continue;
    }
    keys.add(key);
    shown.push(i);
    const item = items[i]!;
    rows.push(
      <div key={key} role="listitem" className="virtual-row" data-slot={key} onFocus={onRowFocus} style={{ top: i * rowHeight, height: rowHeight }}>
        {renderItem(item, i)}
      </div>,
    );
  }

  useLayoutEffect(() => {
    mounted.current = keys;
    grown.current = pool;
    drawn.current = range;
    drawnHeight.current = view.current.height;
    latestRemeasure.current = remeasure;
    latestKey.current = getKey;
    committed.current = { items, shown, pool };
    const focus = focused.current;
    const box = space.current;
    if (!focus || !box) return;
    // Focus that left without a word (a click on nothing) is no longer
    // ours; focus that fell to the page with its removed control still is.
    if (document.activeElement !== focus.el && (focus.el.isConnected || !focusIsLost())) {
      focused.current = null;
      return;
    }
    // Not scrolled to: the member reads where they were.
    followFocus(box, focus, committed.current, getKey)?.focus({ preventScroll: true });
  });

  useEffect(() => {
    if (!fresh) return;
    // Rows beyond the view that had no element yet are mounted right after
    // this list is drawn; with none left out, the list is whole already.
    if (deferred) startTransition(() => setSettled(items));
    else settledAtOnce.current = items;
  }, [fresh, deferred, items]);

  return (
    <div ref={scroller} className={`virtual-list styled-scroll${className ? ` ${className}` : ""}`} onScroll={onScroll}>
      {/* The view's height, not the list's: a box of the list's height is
          repainted whole, over all the view, whenever the number of rows
          changes. Not left without a height either: with its rows all
          overflowing it, the view was repainted whole whenever anything
          above it changed (the search field's first letter). Focusable
          from script only: where focus goes when its item leaves the rows. */}
      <div
        ref={space}
        role="list"
        aria-label={label}
        tabIndex={-1}
        className="virtual-space"
        style={view.current.height > 0 ? { height: view.current.height } : undefined}>
        {rows}
        {/* The scroll space's end: where the last row ends. */}
        <div className="virtual-end" aria-hidden="true" style={{ top: Math.max(items.length, total) * rowHeight - 1 }} />
      </div>
    </div>
  );
}
