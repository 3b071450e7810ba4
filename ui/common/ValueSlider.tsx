import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { TooltipLayer } from "./Tooltip";

export interface ValueSliderProps {
  min?: number;
  max?: number;
  step?: number;
  value: number;
  onChange: (value: number) => void;
  /** Thinner track and thumb (3 px and 10 px instead of 4 and 12). */
  thin?: boolean;
  /** Text of the tooltip for a value; without it there is no tooltip. */
  formatTooltip?: (value: number) => string;
  /** How far the media has loaded, on the same scale as the value. */
  buffered?: number;
  /** Told false on mount and the new flag whenever a drag starts or ends. */
  onDragChange?: (dragging: boolean) => void;
  className?: string;
  "aria-label"?: string;
}

/** Share of the range a value covers, 0–1. */
export function valueShare(value: number, min: number, max: number): number {
  const span = max - min;
  if (!(span > 0)) return 0;
  return Math.min(1, Math.max(0, (value - min) / span));
}

/**
 * The value at a horizontal pointer position over a control. Steps of 1 or
 * more snap to their multiples (and stay inside the range); finer steps are
 * left as they are, so a seek bar over seconds with step 0.01 is continuous.
 */
export function valueAtPointer(
  clientX: number,
  rect: { left: number; width: number },
  min: number,
  max: number,
  step: number,
  snap = true,
): number {
  const ratio = rect.width > 0 ? Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) : 0;
  const raw = min + (max - min) * ratio;
  if (!snap || !(step >= 1)) return raw;
  return Math.min(max, Math.max(min, Math.round(raw / step) * step));
}

export function ValueSlider({
  min = 0,
  max = 1,
  step = 0.01,
  value,
  onChange,
  thin = false,
  formatTooltip,
  buffered,
  onDragChange,
  className,
  "aria-label": ariaLabel,
}: ValueSliderProps) {
  const rootRef = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  const [hoverX, setHoverX] = useState<number | null>(null);

  // Window-level listeners read the latest props through refs, so a drag
  // started under one render keeps reporting to the current onChange.
  const latest = useRef({ min, max, step, onChange, onDragChange });
  latest.current = { min, max, step, onChange, onDragChange };

  const at = (clientX: number, snap = true): number => {
    const el = rootRef.current;
    if (!el) return min;
    const { min: lo, max: hi, step: st } = latest.current;
    return valueAtPointer(clientX, el.getBoundingClientRect(), lo, hi, st, snap);
  };

  useEffect(() => {
    latest.current.onDragChange?.(false);
  }, []);

  useEffect(() => {
    if (!dragging) return;
    const move = (e: MouseEvent) => latest.current.onChange(at(e.clientX));
    const up = () => {
      setDragging(false);
      latest.current.onDragChange?.(false);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    // `at` reads only refs, so the listeners need renewing only per drag.
  }, [dragging]);

  const onMouseDown = (e: ReactMouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    setDragging(true);
    onDragChange?.(true);
    onChange(at(e.clientX));
  };

  const thumb = thin ? 10 : 12;
  const share = valueShare(value, min, max);
  const bufferedShare = buffered === undefined ? null : valueShare(buffered, min, max);

  let tooltip: { text: string; left: number; top: number } | null = null;
  if (formatTooltip && (dragging || hoverX !== null) && rootRef.current) {
    const rect = rootRef.current.getBoundingClientRect();
    const top = rect.top - 4;
    if (dragging) {
      tooltip = { text: formatTooltip(value), left: rect.left + thumb / 2 + (rect.width - thumb) * share, top };
    } else if (hoverX !== null) {
      tooltip = { text: formatTooltip(at(hoverX, false)), left: hoverX, top };
    }
  }

  return (
    <div
      ref={rootRef}
      className={`value-slider${thin ? " thin" : ""}${className ? ` ${className}` : ""}`}
      data-dragging={dragging ? "true" : undefined}
      role="slider"
      aria-label={ariaLabel}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-valuetext={formatTooltip?.(value)}
      onMouseDown={onMouseDown}
      onMouseEnter={(e) => setHoverX(e.clientX)}
      onMouseMove={(e) => setHoverX(e.clientX)}
      onMouseLeave={() => setHoverX(null)}
    >
      <div className="value-slider-track">
        {bufferedShare !== null && (
          <div className="value-slider-buffered" data-testid="slider-buffered" style={{ width: `${bufferedShare * 100}%` }} />
        )}
        <div className="value-slider-value" data-testid="slider-value" style={{ width: `${share * 100}%` }} />
      </div>
      <div
        className="value-slider-thumb"
        data-testid="slider-thumb"
        style={{ left: `calc(${thumb / 2}px + ${share} * (100% - ${thumb}px))` }}
      />
      {tooltip && <TooltipLayer compact text={tooltip.text} left={tooltip.left} top={tooltip.top} />}
    </div>
  );
}
