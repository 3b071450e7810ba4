import "./switchControl.css";

export interface SwitchControlProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  /** An extra class on the whole control, for its place on a screen. */
  className?: string;
}

/** An on/off setting: a real checkbox (for keyboards and screen readers) drawn as a switch. */
export function SwitchControl({ label, checked, onChange, className }: SwitchControlProps) {
  return (
    <label className={className ? `switch-control ${className}` : "switch-control"}>
      <input
        type="checkbox"
        role="switch"
        className="switch-control-input"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="switch-control-track" aria-hidden="true">
        <span className="switch-control-thumb" />
      </span>
      <span className="switch-control-label">{label}</span>
    </label>
  );
}
