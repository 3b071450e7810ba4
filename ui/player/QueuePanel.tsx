import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { Check, CheckCircle2, Circle, GripVertical, Play, RotateCcw } from "lucide-react";
import { Tooltip } from "../common";
import { useFocusTrap } from "../common/focus";
import { isOnline } from "../data/online";
import { logOutcome, outcomeOf } from "../data/outcomes";
import { reorderPlaylistSongs } from "../data/remote";
import { findAudioFile } from "../media/audioStore";
import { Artwork } from "./Artwork";
import { startPlayback } from "./operations";
import { usePlayedStore } from "./playedStore";
import { usePlayerStore } from "./playerStore";
import { canDrag, clampDropTarget, moveRow, placeOf, queueDisplayOrder, type QueueEntry } from "./queue";
import { formatTime } from "../common/time";
import type { PlayerService, PlayerSong } from "./types";

const NO_PLAYED: readonly string[] = [];

/** Sends a service's new order to the backend; no sync follows. */
async function sendOrder(service: PlayerService, songs: readonly PlayerSong[]): Promise<void> {
  if (!isOnline()) {
    // The queue on this machine keeps its new order all the same.
    console.warn("[PlayerExpanded] reorder cancelado — sem conexão");
    return;
  }
  logOutcome(outcomeOf("reorder_playlist_songs", await reorderPlaylistSongs(service.id, songs.map((s) => s.id))));
}

/** "Tocar agora": plays that place of the queue when the song's file is there. */
async function playNow(entry: QueueEntry): Promise<void> {
  // Whether it is downloaded, and where: the start then plays that file.
  const file = await findAudioFile(entry.song.id);
  if (file === null) return;
  // Read afresh: the queue may have been reordered while the file was looked for.
  const { currentPlaylist, playlistSongs } = usePlayerStore.getState();
  const place = placeOf(playlistSongs, entry.song.id, entry.index);
  await startPlayback(entry.song, { playlist: currentPlaylist, songs: playlistSongs, position: place ?? 0 }, file);
}

interface Drag {
  source: number | null;
  target: number | null;
}

/**
 * The sliding queue. While open it holds focus (its own layer blocks the
 * pointer from the rest of the view); closing it gives focus back to what
 * opened it, the queue button or the control the Q key was pressed on.
 * Closed, it is inert: out of view and out of Tab's reach.
 */
export function QueuePanel({ open, panelRef }: { open: boolean; panelRef: RefObject<HTMLElement | null> }) {
  useFocusTrap(panelRef, { active: open });
  const song = usePlayerStore((s) => s.currentSong);
  const service = usePlayerStore((s) => s.currentPlaylist);
  const queue = usePlayerStore((s) => s.playlistSongs);
  const position = usePlayerStore((s) => s.playlistPosition);
  const playedIds = usePlayedStore((s) => (service ? (s.playedByPlaylist[service.id] ?? NO_PLAYED) : NO_PLAYED));
  const [confirming, setConfirming] = useState(false);
  const [drag, setDrag] = useState<Drag>({ source: null, target: null });

  const played = useMemo(() => new Set(playedIds), [playedIds]);
  const current = placeOf(queue, song?.id ?? null, position);
  const display = useMemo(() => queueDisplayOrder(queue, current, played), [queue, current, played]);

  // The release can happen anywhere in the window; it reads the drag as it is then.
  const latest = useRef({ drag, display, service });
  latest.current = { drag, display, service };
  const dragging = drag.source !== null;
  useEffect(() => {
    if (!dragging) return;
    const release = () => {
      const { drag: d, display: list, service: svc } = latest.current;
      setDrag({ source: null, target: null });
      if (d.source === null || d.target === null || d.target === d.source) return;
      // The current place stays on top, so the store finds the current song
      // at 0 in the new order even when the song is queued twice.
      const reordered = moveRow(list, d.source, d.target).map((e) => e.song);
      usePlayerStore.getState().setPlaylistSongs(reordered);
      if (svc) void sendOrder(svc, reordered);
    };
    window.addEventListener("pointerup", release);
    return () => window.removeEventListener("pointerup", release);
  }, [dragging]);

  const hover = (index: number) => {
    if (drag.source === null) return;
    const target = clampDropTarget(index, display, current, played);
    if (target !== drag.target) setDrag({ source: drag.source, target });
  };

  const playedCount = playedIds.length;

  return (
    <aside
      ref={panelRef}
      className={`queue-panel${open ? " open" : ""}`}
      inert={!open}
      aria-label="Fila"
      tabIndex={-1}
      data-testid="queue-panel"
    >
      <header className="queue-header">
        <div className="queue-caption text-caps">FILA</div>
        <div className="queue-service">{service ? service.name : "Sem culto ativo"}</div>
        <div className="queue-summary">
          {queue.length} faixas · {playedCount} tocadas
        </div>
        {service && playedCount > 0 && (
          <div className="queue-reset">
            {confirming ? (
              <>
                <button
                  type="button"
                  className="queue-confirm"
                  onClick={() => {
                    usePlayedStore.getState().clearPlayed(service.id);
                    setConfirming(false);
                  }}
                >
                  Confirmar
                </button>
                <button type="button" className="queue-cancel" onClick={() => setConfirming(false)}>
                  Cancelar
                </button>
              </>
            ) : (
              <Tooltip text="Resetar tocadas">
                <button type="button" className="player-button" aria-label="Resetar tocadas" onClick={() => setConfirming(true)}>
                  <RotateCcw size={14} />
                </button>
              </Tooltip>
            )}
          </div>
        )}
      </header>

      <ol className={`queue-list styled-scroll${dragging ? " dragging" : ""}`}>
        {display.map((entry, index) => {
          const row = entry.song;
          const isCurrent = entry.index === current;
          const isPlayed = played.has(row.id);
          const classes = ["queue-row"];
          if (isCurrent) classes.push("current");
          if (isPlayed) classes.push("played");
          if (drag.source === index) classes.push("dragged");
          if (drag.target === index && drag.source !== index) classes.push("drop-target");
          const toggleLabel = isPlayed ? "Desmarcar como tocada" : "Marcar como tocada";
          return (
            <li
              key={entry.index}
              className={classes.join(" ")}
              data-song-id={row.id}
              onPointerEnter={() => hover(index)}
              onPointerMove={() => hover(index)}
            >
              <span className="queue-grip-cell">
                {canDrag(entry, current, played) && (
                  <Tooltip text="Arrastar pra reordenar">
                    <span
                      className="queue-grip"
                      role="button"
                      aria-label="Arrastar para reordenar"
                      onPointerDown={(e) => {
                        e.preventDefault();
                        setDrag({ source: index, target: null });
                      }}
                    >
                      <GripVertical size={14} />
                    </span>
                  </Tooltip>
                )}
              </span>
              <span className="queue-number tabular">
                {isPlayed ? <Check size={14} className="queue-check" aria-label="Tocada" /> : index + 1}
              </span>
              <span className="queue-thumb">
                <Artwork url={row.thumbnail_url} className="queue-thumb-image" />
                {!isCurrent && (
                  <Tooltip text="Tocar agora">
                    <button type="button" className="queue-play" aria-label="Tocar agora" onClick={() => void playNow(entry)}>
                      <Play size={14} />
                    </button>
                  </Tooltip>
                )}
              </span>
              <span className="queue-titles">
                <span className="queue-title">{row.title}</span>
                <span className="queue-artist">{row.artist}</span>
              </span>
              <Tooltip text={toggleLabel}>
                <button
                  type="button"
                  className="queue-toggle"
                  aria-label={toggleLabel}
                  onClick={() => {
                    if (!service) return;
                    const marks = usePlayedStore.getState();
                    if (isPlayed) marks.unmarkPlayed(service.id, row.id);
                    else marks.markPlayed(service.id, row.id);
                  }}
                >
                  {isPlayed ? <CheckCircle2 size={16} /> : <Circle size={16} />}
                </button>
              </Tooltip>
              <span className="queue-duration player-time">
                {row.duration_seconds ? formatTime(row.duration_seconds) : ""}
              </span>
            </li>
          );
        })}
      </ol>
    </aside>
  );
}
