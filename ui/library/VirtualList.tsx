import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { ReactNode } from "react";

// A scrolling list of equal-height rows that mounts only the rows in view
// (plus a few either side), so a list of thousands costs what a screenful
// costs. While it scrolls, pointer events are off, so hover effects do not
// run on every row passing under the pointer; they come back 100 ms after the
// last scroll event. Rows that leave the view are unmounted, and with them
// anything they had open (an actions menu).

/** How long after the last scroll event the rows take the pointer again. */
export const SCROLL_SETTLE_MS = 100;
/** Rows mounted beyond each edge of the view. */
const OVERSCAN = 4;
// Where the element has no layout (a document without rendering), as if it
// were a window's height tall.
const FALLBACK_VIEW = 800;

export interface VirtualListProps<T> {
  items: readonly T[];
  /** Row pitch in pixels: the row's height plus the gap below it. */
  rowHeight: number;
  getKey: (item: T) => string;
  renderItem: (item: T, index: number) => ReactNode;
  className?: string;
  /** Changing it scrolls back to the top (a new search, another filter). */
  resetKey?: string;
  label?: string;
}

/** The index range to mount for a scroll position. */
export function visibleRange(scrollTop: number, viewHeight: number, rowHeight: number, count: number): [number, number] {
  const view = viewHeight > 0 ? viewHeight : FALLBACK_VIEW;
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + view) / rowHeight) + OVERSCAN);
  return [first, Math.max(first, last)];
}

export function VirtualList<T>({ items, rowHeight, getKey, renderItem, className, resetKey, label }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [range, setRange] = useState<[number, number]>(() => visibleRange(0, 0, rowHeight, items.length));

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const next = visibleRange(el.scrollTop, el.clientHeight, rowHeight, items.length);
    // Only a change of the mounted rows renders again, not every pixel.
    setRange((now) => (now[0] === next[0] && now[1] === next[1] ? now : next));
  }, [items.length, rowHeight]);

  useLayoutEffect(measure, [measure]);

  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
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

  const [first, last] = range;
  const rows: ReactNode[] = [];
  for (let i = first; i < Math.min(last, items.length); i++) {
    const item = items[i]!;
    rows.push(
      <div key={getKey(item)} role="listitem" className="virtual-row" style={{ top: i * rowHeight, height: rowHeight }}>
        {renderItem(item, i)}
      </div>,
    );
  }

  return (
    <div ref={scroller} className={`virtual-list styled-scroll${className ? ` ${className}` : ""}`} onScroll={onScroll}>
      <div role="list" aria-label={label} className="virtual-space" style={{ height: items.length * rowHeight }}>
        {rows}
      </div>
    </div>
  );
}
