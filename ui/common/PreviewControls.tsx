// The preview's controls in a search result row: the round button, the strip
// under the previewed row and the question asked while the main player plays.
import { useEffect, useRef, useState } from "react";
import { Loader2, Pause, Play, Square, Volume2, VolumeX } from "lucide-react";
import { ValueSlider } from ".";
import { formatTime } from "./time";
import {
  type PreviewTarget,
  keepMainPlaying,
  pauseMainAndPreview,
  previewClick,
  seekPreview,
  setPreviewVolume,
  togglePreviewMute,
  usePreviewStore,
} from "./preview";
import "./preview.css";

const PREVIEW_FAILED = "Não foi possível carregar a pré-escuta.";

/** The round button of a result row; `visible` while the row is hovered or previewed. */
export function PreviewButton({ result, visible, disabled }: { result: PreviewTarget; visible: boolean; disabled: boolean }) {
  const previewed = usePreviewStore((s) => s.previewId === result.id);
  const loading = usePreviewStore((s) => s.previewId === result.id && s.loading);
  const playing = usePreviewStore((s) => s.previewId === result.id && s.playing);
  return (
    <button
      type="button"
      className={`preview-button${visible || previewed ? " shown" : ""}`}
      aria-label={playing ? "Parar pré-escuta" : "Ouvir pré-escuta"}
      onClick={(event) => {
        // The row's own click selects the result.
        event.stopPropagation();
        if (!disabled) previewClick(result);
      }}
      onKeyDown={(event) => event.stopPropagation()}
    >
      {loading ? <Loader2 size={14} className="animate-spin-smooth" /> : playing ? <Square size={12} fill="currentColor" /> : <Play size={14} fill="currentColor" />}
    </button>
  );
}

const percent = (value: number) => `${Math.round(value * 100)}%`;

/** The strip under the previewed row. */
export function PreviewStrip({ result }: { result: PreviewTarget }) {
  const state = usePreviewStore();
  const [unfolded, setUnfolded] = useState(false);
  const [dragging, setDragging] = useState(false);
  if (state.failed) return <div className="preview-strip preview-failed">{PREVIEW_FAILED}</div>;
  const silent = state.muted || state.volume === 0;
  return (
    <div className="preview-strip" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <button type="button" className="preview-strip-button" aria-label={state.playing ? "Pausar" : "Tocar"} onClick={() => previewClick(result)}>
        {state.loading ? <Loader2 size={14} className="animate-spin-smooth" /> : state.playing ? <Pause size={14} /> : <Play size={14} />}
      </button>
      <span className="preview-time">{formatTime(state.position)}</span>
      <ValueSlider
        thin
        className="preview-seek"
        min={0}
        max={state.duration > 0 ? state.duration : 1}
        step={1}
        value={state.position}
        buffered={state.bufferedEnd}
        onChange={seekPreview}
        aria-label="Posição da pré-escuta"
      />
      <span className="preview-time">{state.duration > 0 ? formatTime(state.duration) : "--:--"}</span>
      <div
        className={`preview-volume${unfolded || dragging ? " unfolded" : ""}`}
        onPointerEnter={() => setUnfolded(true)}
        onPointerLeave={() => setUnfolded(false)}
        onFocus={() => setUnfolded(true)}
        onBlur={() => setUnfolded(false)}
      >
        <button type="button" className="preview-strip-button" aria-label={state.muted ? "Ativar som" : "Silenciar"} onClick={togglePreviewMute}>
          {silent ? <VolumeX size={14} /> : <Volume2 size={14} />}
        </button>
        <div className="preview-volume-slider">
          <ValueSlider
            thin
            value={state.muted ? 0 : state.volume}
            onChange={setPreviewVolume}
            onDragChange={setDragging}
            formatTooltip={percent}
            aria-label="Volume da pré-escuta"
          />
        </div>
      </div>
    </div>
  );
}

/** Asked under a row whose preview waits because the main player plays. */
export function PreviewConfirm() {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => keep.current?.focus(), []);
  return (
    <div className="preview-confirm" role="alertdialog" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <p className="preview-confirm-title">Há música tocando no player principal</p>
      <p className="preview-confirm-line">Ouvir esta prévia vai pausar o que está tocando agora.</p>
      <div className="preview-confirm-buttons">
        <button type="button" className="preview-confirm-pause" onClick={pauseMainAndPreview}>
          Pausar player principal
        </button>
        <button type="button" ref={keep} className="preview-confirm-keep" onClick={keepMainPlaying}>
          Continuar tocando
        </button>
      </div>
    </div>
  );
}
