import { startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { ReactNode } from "react";

// A scrolling list of equal-height rows that mounts only the rows in view
// (plus a few either side), so a list of thousands costs what a screenful
// costs. While it scrolls, pointer events are off, so hover effects do not
// run on every row passing under the pointer; they come back 100 ms after the
// last scroll event. Rows that leave the view are unmounted, and with them
// anything they had open (an actions menu). A new list (a keystroke in a
// search, the first showing) mounts the new rows in view at once and those
// beyond the edges right after it is drawn: a keystroke pays for what it
// shows. A row that stays (the same item) keeps its element; a new item takes
// the element of one that left, so a new list updates the rows it has instead
// of building new ones (the item's component is given the new item and must
// drop what it held for the old one).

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

/**
 * Which row element (slot) each item to mount is drawn in: an item mounted
 * before keeps its slot, a new one takes a slot left free, lowest first,
 * then a new slot. Depends only on the committed assignment, so a render
 * that is thrown away and done again gives the same answer.
 */
export function assignSlots(before: ReadonlyMap<string, number>, keys: readonly string[]): Map<string, number> {
  const wanted = new Set(keys);
  const free: number[] = [];
  let next = 0;
  for (const [key, slot] of before) {
    if (!wanted.has(key)) free.push(slot);
    next = Math.max(next, slot + 1);
  }
  free.sort((a, b) => b - a);
  const out = new Map<string, number>();
  for (const key of keys) {
    const kept = before.get(key);
    out.set(key, kept ?? free.pop() ?? next++);
  }
  return out;
}

const sameRange = (a: RowRange, b: RowRange) =>
  a.first === b.first && a.last === b.last && a.viewFirst === b.viewFirst && a.viewLast === b.viewLast;

export function VirtualList<T>({ items, rows: total = 0, rowHeight, getKey, renderItem, className, resetKey, label }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [range, setRange] = useState<RowRange>(() => visibleRange(0, 0, rowHeight, items.length));
  // The list whose rows beyond the view are mounted too; until it is this
  // one, only rows in view or already mounted are.
  const [settled, setSettled] = useState<readonly T[] | null>(null);
  // The slot of every mounted item, as last committed.
  const mounted = useRef<ReadonlyMap<string, number>>(new Map());
  const fresh = settled !== items;

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const next = visibleRange(el.scrollTop, el.clientHeight, rowHeight, items.length);
    // Only a change of the mounted rows renders again, not every pixel.
    setRange((now) => (sameRange(now, next) ? now : next));
  }, [items.length, rowHeight]);

  useLayoutEffect(measure, [measure]);

  useLayoutEffect(() => {
    // Not when already at the top: setting the position lays the page out
    // at once, in the middle of the keystroke that changed the list.
    if (scroller.current && scroller.current.scrollTop !== 0) scroller.current.scrollTop = 0;
    measure();
    // Only a new reset key scrolls back; the measure is for the new position.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [resetKey]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  useEffect(() => () => clearTimeout(settle.current), []);

  useEffect(() => {
    if (fresh) startTransition(() => setSettled(items));
  }, [fresh, items]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // Straight on the element: a state change would render every row again.
    el.style.pointerEvents = "none";
    clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      el.style.pointerEvents = "";
    }, SCROLL_SETTLE_MS);
    measure();
  };

  const shown: number[] = [];
  const keys: string[] = [];
  for (let i = range.first; i < Math.min(range.last, items.length); i++) {
    const key = getKey(items[i]!);
    if (fresh && (i < range.viewFirst || i >= range.viewLast) && !mounted.current.has(key)) continue;
    shown.push(i);
    keys.push(key);
  }
  const slots = assignSlots(mounted.current, keys);
  const rows = shown.map((i, n) => (
    <div key={slots.get(keys[n]!)} role="listitem" className="virtual-row" style={{ top: i * rowHeight, height: rowHeight }}>
      {renderItem(items[i]!, i)}
    </div>
  ));
  useLayoutEffect(() => {
    mounted.current = slots;
  });

  return (
    <div ref={scroller} className={`virtual-list styled-scroll${className ? ` ${className}` : ""}`} onScroll={onScroll}>
      <div role="list" aria-label={label} className="virtual-space" style={{ height: Math.max(items.length, total) * rowHeight }}>
        {rows}
      </div>
    </div>
  );
}
