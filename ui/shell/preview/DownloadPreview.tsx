import { Music, Play } from "lucide-react";
import { useEffect, useReducer, useRef } from "react";
import { SERVICE_PALETTE } from "../../services/schedule";
import { DownloadBadge } from "../../media/DownloadBadge";
import { COMPLETED_MS, TICK_MS, initialPreview, previewReducer } from "./simulation";
import type { SampleRow } from "./simulation";

function Row({ row, index, dispatch }: { row: SampleRow; index: number; dispatch: (a: { type: "download" | "cancel"; id: string }) => void }) {
  const palette = SERVICE_PALETTE[index % SERVICE_PALETTE.length]!;
  const { state } = row;
  return (
    <li className="preview-row">
      <div className="preview-thumb" style={{ background: palette.gradient }}>
        <Music size={18} color={palette.icon} aria-hidden="true" />
        {state.kind === "downloaded" ? (
          <button type="button" className="preview-play" aria-label="Tocar agora">
            <Play size={16} aria-hidden="true" />
          </button>
        ) : (
          <DownloadBadge
            state={state.kind}
            progress={state.kind === "downloading" ? state.progress : 0}
            onDownload={() => dispatch({ type: "download", id: row.id })}
            onCancel={() => dispatch({ type: "cancel", id: row.id })}
          />
        )}
      </div>
      <div className="preview-text">
        <div className="preview-title">
          <span>{row.title}</span>
          <span className="preview-chip"> NORMAL</span>
        </div>
        <div className="preview-artist">{row.artist}</div>
      </div>
      <span className="preview-duration">3:42</span>
    </li>
  );
}

/** A page for looking at the download badge's states without downloading anything. */
export function DownloadPreview() {
  const [state, dispatch] = useReducer(previewReducer, undefined, initialPreview);
  const settling = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    if (!state.running) return;
    const timer = setInterval(() => dispatch({ type: "tick" }), TICK_MS);
    return () => clearInterval(timer);
  }, [state.running]);

  // A completed row shows its check for a moment, then counts as downloaded.
  useEffect(() => {
    const timers = settling.current;
    for (const row of state.rows) {
      if (row.state.kind === "completed" && !timers.has(row.id)) {
        timers.set(
          row.id,
          setTimeout(() => {
            timers.delete(row.id);
            dispatch({ type: "settle", id: row.id });
          }, COMPLETED_MS),
        );
      }
    }
  }, [state.rows]);

  useEffect(() => {
    const timers = settling.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);

  const reset = () => {
    for (const t of settling.current.values()) clearTimeout(t);
    settling.current.clear();
    dispatch({ type: "reset" });
  };

  return (
    <div className="preview-page styled-scroll">
      <div className="preview-inner">
        <p className="text-caps preview-kicker">EXPLORAÇÃO</p>
        <h1 className="text-h2">Download badge — sempre visível</h1>
        <p className="text-body preview-lead">
          Os 4 estados, de cima pra baixo: <b>não baixada</b> (azul, clicável) · <b>na fila</b> (cinza com relógio) ·{" "}
          <b>baixando</b> (anel com %) · <b>baixada</b> (sem badge).
        </p>
        <div className="preview-actions">
          <button type="button" className="btn-primary" onClick={() => dispatch({ type: "simulate" })}>
            ▶ Simular downloads
          </button>
          <button type="button" className="btn-secondary" onClick={reset}>
            Resetar
          </button>
        </div>
        <ul className="preview-list">
          {state.rows.map((row, i) => (
            <Row key={row.id} row={row} index={i} dispatch={dispatch} />
          ))}
        </ul>
      </div>
    </div>
  );
}
