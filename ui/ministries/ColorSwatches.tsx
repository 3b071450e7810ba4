import { Check } from "lucide-react";
import { GROUP_PALETTE, ministryColor } from "../services/palette";
import { COLOR_NAMES, MINISTRY_TEXTS as T } from "./texts";

interface Props {
  value: number;
  onChange: (index: number) => void;
  /** The edit dialog also marks the chosen colour with a check. */
  withCheck?: boolean;
  disabled?: boolean;
}

/** The six ministry colours in palette order; the chosen one framed in its bright stop. */
export function ColorSwatches({ value, onChange, withCheck = false, disabled = false }: Props) {
  // A stored index beyond the palette wraps around it (as the ministry's
  // tile draws it): the swatch of the colour shown is the chosen one.
  const shown = ministryColor(value);
  return (
    <div className="ministry-swatches" role="radiogroup" aria-label={T.colorLabel}>
      {GROUP_PALETTE.map((entry, index) => {
        const chosen = entry === shown;
        return (
          <button
            key={entry.name}
            type="button"
            role="radio"
            aria-checked={chosen}
            aria-label={COLOR_NAMES[entry.name]}
            className={`ministry-swatch${chosen ? " chosen" : ""}`}
            style={{ background: entry.gradient, borderColor: chosen ? entry.to : "transparent" }}
            disabled={disabled}
            onClick={() => onChange(index)}
          >
            {chosen && withCheck && <Check size={14} strokeWidth={3} color="#fff" aria-hidden="true" />}
          </button>
        );
      })}
    </div>
  );
}
