// The add-song dialog, mounted once in the frame and shown by the library's
// add button. Its flow and state live in ./addSong; this draws the four steps.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { AlertTriangle, Check, Loader2, Music, Plus } from "lucide-react";
import { SongDialogFrame, SONG_DIALOG_EXIT_MS } from "../common";
import { useRemoteControl } from "../data/offline";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { SONG_TYPES } from "../common/songTypes";
import { PreviewButton, PreviewConfirm, PreviewStrip } from "../common/PreviewControls";
import { stopPreview, usePreviewStore, watchMainPlayer } from "../common/preview";
import { formatTime } from "../common/time";
import {
  back,
  canClose,
  confirmAdd,
  fetchLink,
  resetAddSong,
  retrySearch,
  searchNow,
  selectResult,
  setMode,
  setSearchText,
  toggleMinistry,
  useAddSongStore,
  type AddSongStep,
} from "./addSong";
import { watchPendingRollbacks } from "./pendingRollbacks";
import { thumbnailUrl, type SearchResult } from "./youtube";
import "./addSong.css";

const HEADERS: Record<AddSongStep, [string, string]> = {
  1: ["Adicionar música", "Pesquise por nome ou artista"],
  2: ["Confirmar música", "Edite se precisar"],
  3: ["Baixando…", "Não feche esta janela"],
  4: ["Concluído", "Pronta para tocar na biblioteca"],
};

/** The stage text under the step 3 bar. */
export function stageText(progress: number): string {
  if (progress < 0.35) return "Baixando áudio…";
  if (progress < 0.72) return "Convertendo para MP3…";
  if (progress < 1) return "Finalizando…";
  return "Concluído";
}

function StepDots({ step }: { step: AddSongStep }) {
  return (
    <span className="add-song-dots" aria-hidden="true">
      {[1, 2, 3, 4].map((n) => (
        <span key={n} className={`add-song-dot${n < step ? " done" : n === step ? " current" : ""}`} />
      ))}
    </span>
  );
}

function Still({ src, className }: { src: string | null | undefined; className: string }) {
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [src]);
  if (!src || broken) {
    return (
      <div className={`${className} add-song-still-empty`}>
        <Music size={18} aria-hidden="true" />
      </div>
    );
  }
  return <img className={className} src={src} alt="" onError={() => setBroken(true)} />;
}

function ResultRow({ result }: { result: SearchResult }) {
  const busy = useAddSongStore((s) => s.busy);
  const previewed = usePreviewStore((s) => s.previewId === result.id);
  const waiting = usePreviewStore((s) => s.waiting?.id === result.id);
  const [hover, setHover] = useState(false);
  const choose = () => {
    if (!busy) void selectResult(result);
  };
  return (
    <li className={`add-song-result${previewed ? " previewed" : ""}`}>
      <div
        className="add-song-result-main"
        onClick={choose}
        onPointerEnter={() => setHover(true)}
        onPointerLeave={() => setHover(false)}
      >
        <Still src={thumbnailUrl(result.id)} className="add-song-result-still" />
        {/* The keyboard's way to choose: the row holds the preview button, and
            one control may not sit inside another. */}
        <div
          className="add-song-result-text"
          role="button"
          tabIndex={0}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              choose();
            }
          }}
        >
          <span className="add-song-result-title">{result.title}</span>
          <span className="add-song-result-channel">{result.channel}</span>
        </div>
        {result.duration > 0 && <span className="add-song-result-duration">{formatTime(result.duration)}</span>}
        <PreviewButton result={result} visible={hover} disabled={busy} />
      </div>
      {previewed && <PreviewStrip result={result} />}
      {waiting && <PreviewConfirm />}
    </li>
  );
}

function SearchTab() {
  const { searchText, searching, searchStatus, results, error } = useAddSongStore();
  const trimmed = searchText.trim();
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") searchNow();
  };
  return (
    <>
      <input
        className="field"
        autoFocus
        placeholder="Nome da música ou artista…"
        value={searchText}
        onChange={(e) => setSearchText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {searching ? (
        <ul className="add-song-results" aria-busy="true">
          {[0, 1, 2].map((n) => (
            <li key={n} className="add-song-skeleton" />
          ))}
        </ul>
      ) : trimmed.length < 2 && searchText !== "" ? (
        <p className="add-song-hint">Digite pelo menos 2 caracteres</p>
      ) : searchStatus === "empty" ? (
        <p className="add-song-hint">Nenhum resultado encontrado.</p>
      ) : searchStatus === "failed" ? (
        <div className="add-song-unavailable" role="alert">
          <AlertTriangle size={18} aria-hidden="true" />
          <p className="add-song-unavailable-title">Busca indisponível</p>
          <p>Não conseguimos conectar ao YouTube.</p>
          <p>Verifique sua internet e tente de novo.</p>
          <button type="button" className="btn-secondary" onClick={retrySearch}>
            Tentar novamente
          </button>
        </div>
      ) : (
        results.length > 0 && (
          <ul className="add-song-results">
            {results.map((r) => (
              <ResultRow key={r.id} result={r} />
            ))}
          </ul>
        )
      )}
      {error && <p className="add-song-error">{error}</p>}
    </>
  );
}

function LinkTab() {
  const { linkText, busy, error } = useAddSongStore();
  return (
    <>
      <p className="add-song-hint">Aceitamos links do YouTube (youtube.com e youtu.be), Shorts e YouTube Music.</p>
      <input
        className="field"
        autoFocus
        placeholder="https://www.youtube.com/watch?v=…"
        value={linkText}
        onChange={(e) => useAddSongStore.setState({ linkText: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter") void fetchLink();
        }}
      />
      {error && <p className="add-song-error">{error}</p>}
      <button type="button" className="btn-primary" disabled={busy || linkText.trim() === ""} onClick={() => void fetchLink()}>
        {busy ? (
          <>
            <Loader2 size={14} className="animate-spin-smooth" aria-hidden="true" /> Buscando…
          </>
        ) : (
          "Buscar informações"
        )}
      </button>
    </>
  );
}

function StepFind() {
  const mode = useAddSongStore((s) => s.mode);
  return (
    <div className="add-song-body">
      <div className="add-song-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={mode === "search"} className={mode === "search" ? "active" : ""} onClick={() => setMode("search")}>
          Buscar
        </button>
        <button type="button" role="tab" aria-selected={mode === "url"} className={mode === "url" ? "active" : ""} onClick={() => setMode("url")}>
          Colar URL
        </button>
      </div>
      {mode === "search" ? <SearchTab /> : <LinkTab />}
    </div>
  );
}

function StepConfirm() {
  const { metadata, title, artist, ministries, chosen, songType, saving, error } = useAddSongStore();
  const remote = useRemoteControl(saving);
  return (
    <div className="add-song-body">
      <Still src={metadata?.thumbnail_url} className="add-song-still" />
      <label className="add-song-label">
        Título
        <input className="field" value={title} onChange={(e) => useAddSongStore.setState({ title: e.target.value })} />
      </label>
      <label className="add-song-label">
        Artista
        <input className="field" value={artist} onChange={(e) => useAddSongStore.setState({ artist: e.target.value })} />
      </label>
      {ministries.length > 0 && (
        <div className="add-song-group add-song-ministries">
          <span className="add-song-label">Ministérios</span>
          <div className="add-song-chips">
            {ministries.map((m) => {
              const on = chosen.includes(m.id);
              return (
                <button key={m.id} type="button" className={`add-song-chip${on ? " on" : ""}`} aria-pressed={on} onClick={() => toggleMinistry(m.id)}>
                  {on ? <Check size={12} aria-hidden="true" /> : <Plus size={12} aria-hidden="true" />}
                  {m.name}
                </button>
              );
            })}
          </div>
        </div>
      )}
      <div className="add-song-group">
        <span className="add-song-label">Tipo</span>
        <div className="add-song-chips">
          {SONG_TYPES.map((t) => {
            const on = t.value === songType;
            return (
              <button
                key={t.value}
                type="button"
                className={`add-song-chip${on ? " on" : ""}`}
                aria-pressed={on}
                style={on ? { color: t.selected.text, background: t.selected.background, borderColor: t.selected.border } : { color: t.color }}
                onClick={() => useAddSongStore.setState({ songType: t.value })}
              >
                {t.label}
              </button>
            );
          })}
        </div>
      </div>
      {error && <p className="add-song-error">{error}</p>}
      <div className="add-song-buttons">
        <button type="button" className="btn-secondary" disabled={saving} onClick={back}>
          Voltar
        </button>
        <button type="button" className="btn-primary" disabled={remote.disabled} title={remote.title} onClick={() => void confirmAdd()}>
          {saving ? (
            <>
              <Loader2 size={14} className="animate-spin-smooth" aria-hidden="true" /> Salvando…
            </>
          ) : (
            "Baixar música"
          )}
        </button>
      </div>
    </div>
  );
}

function SongCardLine() {
  const { metadata, title, artist } = useAddSongStore();
  return (
    <div className="add-song-card">
      <Still src={metadata?.thumbnail_url} className="add-song-card-still" />
      <div className="add-song-result-text">
        <span className="add-song-result-title">{title}</span>
        <span className="add-song-result-channel">{artist}</span>
      </div>
    </div>
  );
}

function StepDownloading() {
  const progress = useAddSongStore((s) => s.progress);
  const percent = Math.round(progress * 100);
  return (
    <div className="add-song-body">
      <div className="add-song-downloading">
        <SongCardLine />
        <Loader2 size={18} className="animate-spin-smooth" aria-hidden="true" />
      </div>
      <div className="add-song-progress" role="progressbar" aria-label="Progresso do download" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="add-song-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="add-song-stage">
        <span>{stageText(progress)}</span>
        <span>{percent}%</span>
      </div>
      <p className="add-song-warning">Não feche esta janela durante o download</p>
    </div>
  );
}

function StepDone({ onLibrary }: { onLibrary: () => void }) {
  return (
    <div className="add-song-body add-song-done">
      <div className="add-song-check">
        <Check size={28} aria-hidden="true" />
      </div>
      <p className="add-song-done-title">Música adicionada!</p>
      <p className="add-song-hint">Pronta para tocar na biblioteca</p>
      <SongCardLine />
      <div className="add-song-buttons">
        <button type="button" className="btn-secondary" onClick={onLibrary}>
          Ver biblioteca
        </button>
        <button type="button" className="btn-primary" onClick={resetAddSong}>
          Adicionar outra
        </button>
      </div>
    </div>
  );
}

export function AddSongDialog() {
  const show = useLibraryUiStore((s) => s.showAddSong);
  const step = useAddSongStore((s) => s.step);
  const mode = useAddSongStore((s) => s.mode);
  const navigate = useNavigate();
  const [closing, setClosing] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Lives with the frame: the preview yields to the main player, and
  // removals of songs whose download failed are retried.
  useEffect(() => {
    const unwatchPlayer = watchMainPlayer();
    const unwatchRollbacks = watchPendingRollbacks();
    return () => {
      unwatchPlayer();
      unwatchRollbacks();
      stopPreview();
      clearTimeout(closeTimer.current);
    };
  }, []);

  useEffect(() => {
    if (show) {
      resetAddSong();
      setClosing(false);
    }
  }, [show]);

  const close = (then?: () => void) => {
    if (!canClose() || closing) return;
    stopPreview();
    setClosing(true);
    closeTimer.current = setTimeout(() => {
      useLibraryUiStore.getState().closeAddSong();
      then?.();
    }, SONG_DIALOG_EXIT_MS);
  };

  useEffect(() => {
    if (!show) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  if (!show) return null;
  const [title, line] = HEADERS[step];
  return (
    <SongDialogFrame
      open={!closing}
      onClose={() => close()}
      className={`add-song${step === 3 ? " no-close" : ""}`}
      title={
        <span className="add-song-header">
          <span className="add-song-heading">
            <span>{title}</span>
            <span className="add-song-subtitle">{step === 1 && mode === "url" ? "Cole o link do YouTube" : line}</span>
          </span>
          <StepDots step={step} />
        </span>
      }
    >
      {step === 1 && <StepFind />}
      {step === 2 && <StepConfirm />}
      {step === 3 && <StepDownloading />}
      {step === 4 && <StepDone onLibrary={() => close(() => navigate("/library"))} />}
    </SongDialogFrame>
  );
}
