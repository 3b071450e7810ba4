import { Check, Clock, CloudDownload, X } from "lucide-react";
import type { MouseEvent } from "react";
import "./downloadBadge.css";

// The small control over a song's thumbnail that shows where the song's
// download stands and starts or cancels it.

export type BadgeState = "not_downloaded" | "queued" | "downloading" | "completed";

export interface DownloadBadgeProps {
  state: BadgeState;
  /** 0 to 1; drawn in state "downloading". */
  progress?: number;
  onDownload: () => void;
  onCancel: () => void;
  online?: boolean;
  /** The smaller ring of dense lists. */
  compact?: boolean;
  /** Inside a service a missing download is a problem: the whole thumbnail says so. */
  alert?: boolean;
  /** Why the last download failed, shown while the song can be queued again. */
  error?: string;
}

const LABELS: Record<BadgeState, string> = {
  not_downloaded: "Baixar pro dispositivo",
  queued: "Remover da fila",
  downloading: "Cancelar download",
  completed: "Download concluído",
};
const OFFLINE_LABEL = "Sem conexão — não é possível baixar";
const OFFLINE_TITLE = "Sem conexão";
const STROKE = 2;

const percentOf = (progress: number) => Math.round(Math.min(1, Math.max(0, progress)) * 100);

function Ring({ progress, size }: { progress: number; size: number }) {
  const radius = (size - STROKE) / 2;
  const circumference = 2 * Math.PI * radius;
  const share = Math.min(1, Math.max(0, progress));
  const centre = size / 2;
  return (
    <span className="dbadge-ring dbadge-layer" style={{ width: size, height: size }}>
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <circle className="dbadge-track" cx={centre} cy={centre} r={radius} fill="none" strokeWidth={STROKE} />
        <circle
          className="dbadge-arc"
          cx={centre}
          cy={centre}
          r={radius}
          fill="none"
          strokeWidth={STROKE}
          strokeDasharray={circumference}
          strokeDashoffset={circumference * (1 - share)}
          // The arc starts at the top.
          transform={`rotate(-90 ${centre} ${centre})`}
        />
      </svg>
      <span className="dbadge-percent dbadge-idle">{percentOf(share)}</span>
      <X size={size / 2.2} aria-hidden="true" className="dbadge-hover" />
    </span>
  );
}

export function DownloadBadge({
  state,
  progress = 0,
  onDownload,
  onCancel,
  online = true,
  compact = false,
  alert = false,
  error,
}: DownloadBadgeProps) {
  const blocked = state === "not_downloaded" && !online;
  const failed = state === "not_downloaded" && !blocked && error ? error : undefined;
  const onClick = (e: MouseEvent) => {
    // The thumbnail under the badge has actions of its own.
    e.stopPropagation();
    e.preventDefault();
    if (blocked) return;
    if (state === "not_downloaded") onDownload();
    else if (state === "queued" || state === "downloading") onCancel();
  };
  const classes = ["dbadge", `dbadge-${state}`];
  if (blocked) classes.push("blocked");
  if (compact) classes.push("compact");
  if (alert && state === "not_downloaded") classes.push("alert");
  if (failed) classes.push("failed");
  // A disabled button may still pass its click to what lies under it; the
  // frame keeps it from the thumbnail.
  return (
    <span className="dbadge-frame" onClick={(e) => e.stopPropagation()}>
      <button
        type="button"
        className={classes.join(" ")}
        aria-label={blocked ? OFFLINE_LABEL : state === "downloading" ? `${LABELS[state]}, ${percentOf(progress)}%` : LABELS[state]}
        title={blocked ? OFFLINE_TITLE : failed}
        disabled={state === "completed" || blocked}
        onClick={onClick}
      >
        {state === "not_downloaded" &&
          (alert ? (
            <span key="veil" className="dbadge-veil dbadge-layer">
              <CloudDownload size={compact ? 16 : 20} aria-hidden="true" />
            </span>
          ) : (
            <span key={state} className="dbadge-dot dbadge-layer">
              <CloudDownload size={12} aria-hidden="true" />
            </span>
          ))}
        {state === "queued" && (
          <span key={state} className="dbadge-dot dbadge-layer">
            <Clock size={12} aria-hidden="true" className="dbadge-idle" />
            <X size={12} aria-hidden="true" className="dbadge-hover" />
          </span>
        )}
        {state === "downloading" && <Ring key={state} progress={progress} size={compact ? 16 : 22} />}
        {state === "completed" && (
          <span key={state} className="dbadge-dot dbadge-layer dbadge-done">
            <Check size={12} aria-hidden="true" />
          </span>
        )}
      </button>
      {state === "downloading" && (
        // The ring is drawn inside the button, whose content a screen reader
        // reads as its name only: the bar beside it carries the value.
        <span
          className="visually-hidden"
          role="progressbar"
          aria-label="Progresso do download"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percentOf(progress)}
        />
      )}
    </span>
  );
}
