import { Check, Clock, CloudDownload, X } from "lucide-react";
import type { MouseEvent } from "react";

// The download badge's four looks, drawn for the preview page. The badge
// that song cards will use belongs with the download queue; this one only
// has to look and answer the same way.

export type BadgeState = "not_downloaded" | "queued" | "downloading" | "completed";

export interface PreviewBadgeProps {
  state: BadgeState;
  progress?: number;
  onDownload: () => void;
  onCancel: () => void;
  online?: boolean;
}

const LABELS: Record<BadgeState, string> = {
  not_downloaded: "Baixar pro dispositivo",
  queued: "Remover da fila",
  downloading: "Cancelar download",
  completed: "Download concluído",
};

const RING = 22;
const STROKE = 2;
const RADIUS = (RING - STROKE) / 2;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export function PreviewBadge({ state, progress = 0, onDownload, onCancel, online = true }: PreviewBadgeProps) {
  const blocked = state === "not_downloaded" && !online;
  const share = Math.min(1, Math.max(0, progress));
  const onClick = (e: MouseEvent) => {
    e.stopPropagation();
    if (blocked) return;
    if (state === "not_downloaded") onDownload();
    else if (state === "queued" || state === "downloading") onCancel();
  };
  return (
    <button
      type="button"
      className={`pbadge pbadge-${state}${blocked ? " blocked" : ""}`}
      aria-label={blocked ? "Sem conexão — não é possível baixar" : LABELS[state]}
      title={blocked ? "Sem conexão" : undefined}
      disabled={state === "completed" || blocked}
      onClick={onClick}
    >
      {state === "not_downloaded" && (
        <span key={state} className="pbadge-dot pbadge-layer">
          <CloudDownload size={12} aria-hidden="true" />
        </span>
      )}
      {state === "queued" && (
        <span key={state} className="pbadge-dot pbadge-layer">
          <Clock size={12} aria-hidden="true" className="pbadge-idle" />
          <X size={12} aria-hidden="true" className="pbadge-hover" />
        </span>
      )}
      {state === "downloading" && (
        <span key={state} className="pbadge-ring pbadge-layer">
          <svg width={RING} height={RING} viewBox={`0 0 ${RING} ${RING}`} aria-hidden="true">
            <circle cx={RING / 2} cy={RING / 2} r={RADIUS} fill="none" stroke="rgba(255,255,255,0.15)" strokeWidth={STROKE} />
            <circle
              cx={RING / 2}
              cy={RING / 2}
              r={RADIUS}
              fill="none"
              stroke="#3b82f6"
              strokeWidth={STROKE}
              strokeDasharray={CIRCUMFERENCE}
              strokeDashoffset={CIRCUMFERENCE * (1 - share)}
              transform={`rotate(-90 ${RING / 2} ${RING / 2})`}
            />
          </svg>
          <span className="pbadge-percent pbadge-idle">{Math.round(share * 100)}</span>
          <X size={10} aria-hidden="true" className="pbadge-hover" />
        </span>
      )}
      {state === "completed" && (
        <span key={state} className="pbadge-dot pbadge-layer pbadge-done">
          <Check size={12} aria-hidden="true" />
        </span>
      )}
    </button>
  );
}
