import type { SelectHTMLAttributes } from "react";
import { ChevronDown } from "lucide-react";

export interface SelectFieldProps extends SelectHTMLAttributes<HTMLSelectElement> {
  /** The class of the frame around the field (its width in a row of tools). */
  className?: string;
}

/**
 * A choice among options that looks like the other fields: the web view's
 * own drop-down is a light control of the desktop theme, out of place on the
 * dark screens, so the field draws its box and arrow itself.
 */
// Made once: the same element at every render is not drawn again (a search
// field's keystroke renders the screen's tools).
const ARROW = <ChevronDown size={15} aria-hidden="true" className="field-icon" />;

export function SelectField({ className, children, ...select }: SelectFieldProps) {
  return (
    <span className={className ? `field-select ${className}` : "field-select"}>
      <select className="field" {...select}>
        {children}
      </select>
      {ARROW}
    </span>
  );
}
