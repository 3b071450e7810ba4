import { Music } from "lucide-react";
import { ministryColor } from "../services/palette";

/** A ministry's rounded square in its colour, with the two-note drawing. */
export function MinistryTile({ colorIndex, size }: { colorIndex: number | null; size: number }) {
  const color = ministryColor(colorIndex);
  return (
    <span
      className="ministry-tile"
      data-color={color.name}
      style={{ width: size, height: size, background: color.gradient, color: color.icon }}
      aria-hidden="true"
    >
      <Music size={Math.round(size * 0.46)} strokeWidth={2} />
    </span>
  );
}
