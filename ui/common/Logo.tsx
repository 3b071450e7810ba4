import type { CSSProperties } from "react";

export type LogoVariant = "lockup" | "mark" | "mini" | "wordmark";

export interface LogoProps {
  variant?: LogoVariant;
  /** Width of the mark in px; the word's font size for "wordmark". */
  size?: number;
  className?: string;
  style?: CSSProperties;
}

const VIEW_W = 416;
const VIEW_H = 308;

// Five rounded bars standing on a base line, like a level meter.
const BARS: ReadonlyArray<readonly [number, number, number, number]> = [
  [12, 0, 56, 280],
  [108, 180, 56, 100],
  [188, 88, 56, 192],
  [268, 88, 56, 192],
  [348, 180, 56, 100],
  [0, 292, 416, 16],
];

function Mark({ size, style, className }: { size: number; style?: CSSProperties; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={(size * VIEW_H) / VIEW_W}
      viewBox={`0 0 ${VIEW_W} ${VIEW_H}`}
      fill="currentColor"
      aria-hidden="true"
      focusable="false"
      style={{ color: "var(--brand)", flex: "none", display: "block", ...style }}
    >
      {BARS.map(([x, y, w, h]) => (
        <rect key={`${x},${y}`} x={x} y={y} width={w} height={h} rx={8} ry={8} />
      ))}
    </svg>
  );
}

function Word({ fontSize, style, className }: { fontSize: number; style?: CSSProperties; className?: string }) {
  return (
    <span
      className={className}
      style={{
        fontFamily: "var(--font-sans)",
        fontWeight: 500,
        letterSpacing: "-0.02em",
        fontSize: `${fontSize}px`,
        lineHeight: 1,
        color: "var(--heading)",
        whiteSpace: "nowrap",
        ...style,
      }}
    >
      Harmonela
    </span>
  );
}

export function Logo({ variant = "lockup", size = 32, className, style }: LogoProps) {
  switch (variant) {
    case "mark":
    case "mini":
      return <Mark size={size} className={className} style={style} />;
    case "wordmark":
      return <Word fontSize={size} className={className} style={style} />;
    case "lockup":
      return (
        <span className={className} style={{ display: "inline-flex", alignItems: "center", gap: "0.75rem", ...style }}>
          <Mark size={size} />
          <Word fontSize={Math.round(size * 1.2)} />
        </span>
      );
  }
}
