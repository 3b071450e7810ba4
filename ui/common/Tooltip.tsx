import {
  cloneElement,
  isValidElement,
  useEffect,
  useId,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type ReactElement,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";

export const TOOLTIP_DELAY_MS = 400;

interface HoverHandlers {
  onMouseEnter?: (e: ReactMouseEvent<HTMLElement>) => void;
  onMouseLeave?: (e: ReactMouseEvent<HTMLElement>) => void;
  "aria-describedby"?: string;
}

export interface TooltipProps {
  text: ReactNode;
  /** The one element the tooltip belongs to; its own hover handlers still run. */
  children: ReactElement<HoverHandlers>;
  delay?: number;
}

interface Spot {
  left: number;
  top: number;
}

/** A text shown above an element after the pointer has rested on it. */
export function Tooltip({ text, children, delay = TOOLTIP_DELAY_MS }: TooltipProps) {
  const [spot, setSpot] = useState<Spot | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const id = useId();

  useEffect(() => () => clearTimeout(timer.current), []);

  if (!isValidElement(children)) return children;
  const own = children.props;

  const onMouseEnter = (e: ReactMouseEvent<HTMLElement>) => {
    own.onMouseEnter?.(e);
    const el = e.currentTarget;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      // Measured when shown, not when entered, in case the layout moved.
      const rect = el.getBoundingClientRect();
      setSpot({ left: rect.left + rect.width / 2, top: rect.top - 6 });
    }, delay);
  };

  const onMouseLeave = (e: ReactMouseEvent<HTMLElement>) => {
    own.onMouseLeave?.(e);
    clearTimeout(timer.current);
    setSpot(null);
  };

  return (
    <>
      {/* While shown, the text describes its element for a screen reader too. */}
      {cloneElement(children, { onMouseEnter, onMouseLeave, "aria-describedby": spot ? id : own["aria-describedby"] })}
      {spot && <TooltipLayer id={id} text={text} left={spot.left} top={spot.top} />}
    </>
  );
}

/**
 * The tooltip's look, placed with its bottom centre at (left, top) in window
 * coordinates, in a layer above everything and transparent to the pointer.
 */
export function TooltipLayer({
  id,
  text,
  left,
  top,
  compact = false,
}: {
  id?: string;
  text: ReactNode;
  left: number;
  top: number;
  compact?: boolean;
}) {
  return createPortal(
    <div id={id} role="tooltip" className={`tooltip${compact ? " compact" : ""}`} style={{ left: `${left}px`, top: `${top}px` }}>
      {text}
    </div>,
    document.body,
  );
}
