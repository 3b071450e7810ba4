import { AlertTriangle, RotateCw } from "lucide-react";
import { MINISTRY_TEXTS as T } from "./texts";

/** A local read that failed: what went wrong and a way to read again. */
export function ReadFailed({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <div className="ministries-read-failed" role="alert">
      <AlertTriangle size={16} aria-hidden="true" />
      <span>{text}</span>
      <button type="button" className="btn-secondary" onClick={onRetry}>
        <RotateCw size={14} aria-hidden="true" />
        {T.retry}
      </button>
    </div>
  );
}
