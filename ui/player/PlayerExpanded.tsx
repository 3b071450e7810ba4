import { useEffect, useRef, useState } from "react";
import { ListMusic, X } from "lucide-react";
import { Tooltip, layerProps } from "../common";
import { useFocusTrap } from "../common/focus";
import { Artwork } from "./Artwork";
import { PlayerAnnouncer } from "./PlayerAnnouncer";
import { useControlsStore } from "./controlsStore";
import { SeekSlider, TransportButtons, VolumeControl } from "./PlayerControls";
import { usePlayerStore } from "./playerStore";
import { QueuePanel } from "./QueuePanel";
import { isPlayerKey } from "./shortcuts";
import { formatTime } from "../common/time";

// Between the four groups: a space, a no-break space, the middle dot, a
// no-break space and a space.
const HINT_GAP = " \u00a0·\u00a0 ";
export const HINT_LINE = ["R · repetir", "S · auto", "M · mudo", "Q · fila"].join(HINT_GAP);

/**
 * The song's place in the queue as the counter shows it: its place in the
 * playing order, which next and previous walk (the shown queue always puts
 * the current song first, so its place there would always read 1).
 */
export function queueCounter(position: number | null): number {
  return (position ?? 0) + 1;
}

/**
 * `url` once the picture there has loaded; null before, and for a picture
 * that cannot load (thumbnails come from the network, which may be out of
 * reach).
 */
function useLoadedPicture(url: string | null): string | null {
  const [loaded, setLoaded] = useState<string | null>(null);
  useEffect(() => {
    if (!url) return;
    const picture = new Image();
    picture.onload = () => setLoaded(url);
    picture.src = url;
    return () => {
      picture.onload = null;
    };
  }, [url]);
  return url !== null && loaded === url ? url : null;
}

/** The whole-window view of the current song, with the queue panel. */
export function PlayerExpanded({ onClose }: { onClose: () => void }) {
  const song = usePlayerStore((s) => s.currentSong);
  const service = usePlayerStore((s) => s.currentPlaylist);
  const queue = usePlayerStore((s) => s.playlistSongs);
  const playlistPosition = usePlayerStore((s) => s.playlistPosition);
  const position = useControlsStore((s) => s.position);
  const duration = useControlsStore((s) => s.duration);
  const [queueOpen, setQueueOpen] = useState(false);
  const backdrop = useLoadedPicture(song?.thumbnail_url ?? null);
  const viewRef = useRef<HTMLDivElement>(null);
  const queueRef = useRef<HTMLElement>(null);
  // It covers the window: focus moves in (onto play/pause, so Space and Enter
  // act on the song at once), Tab stays inside (inside the queue while that
  // is open), and closing gives focus back to whatever opened it.
  useFocusTrap(viewRef, {
    active: true,
    initial: (root) => root.querySelector<HTMLElement>(".expanded-controls .play"),
    tabRoot: queueOpen ? queueRef : undefined,
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPlayerKey(e) || e.metaKey || e.ctrlKey || e.altKey) return;
      if (e.key === "q" || e.key === "Q") setQueueOpen((open) => !open);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  if (!song) return null;
  const counter = `${queueCounter(playlistPosition)}/${queue.length}`;

  return (
    // It covers the whole window: for a screen reader too, the rest is behind it.
    <div
      ref={viewRef}
      className={`player-expanded${queueOpen ? " queue-open" : ""}`}
      data-testid="player-expanded"
      role="dialog"
      aria-modal="true"
      aria-label="Reprodutor"
      tabIndex={-1}
      {...layerProps("player")}
    >
      {backdrop && (
        // Shown once its picture has loaded, each picture a layer of its own:
        // a picture that cannot load leaves no backdrop at all, and one still
        // loading no blurred layer that its arrival would have to repaint.
        <div className="expanded-backdrop" aria-hidden="true" key={backdrop}>
          <img src={backdrop} alt="" />
        </div>
      )}
      <div className="expanded-shade" aria-hidden="true" />
      <PlayerAnnouncer />

      <div className="expanded-top">
        <Tooltip text="Fila (Q)">
          <button
            type="button"
            className={`expanded-queue-button${queueOpen ? " on" : ""}`}
            onClick={() => setQueueOpen(!queueOpen)}
          >
            <ListMusic size={16} />
            <span>Fila</span>
            {queue.length > 0 && <span className="expanded-counter tabular">{counter}</span>}
          </button>
        </Tooltip>
        <Tooltip text="Fechar (Esc)">
          <button type="button" className="player-button expanded-close" aria-label="Fechar" onClick={onClose}>
            <X size={18} />
          </button>
        </Tooltip>
      </div>

      <div className="expanded-center">
        <Artwork url={song.thumbnail_url} className="expanded-artwork" />
        {service && (
          <div className="expanded-service">
            {service.name} · <span className="tabular">{counter}</span>
          </div>
        )}
        <div className="expanded-title">{song.title}</div>
        <div className="expanded-artist">{song.artist}</div>
        <div className="expanded-seek">
          <SeekSlider thin={false} />
          <div className="expanded-times">
            <span className="player-time">{formatTime(position)}</span>
            <span className="player-time">{formatTime(duration)}</span>
          </div>
        </div>
        <div className="expanded-controls">
          <TransportButtons hints="tooltip" playText="Play / Pause (Espaço)" size={24} />
        </div>
        <div className="expanded-volume">
          <VolumeControl hints="tooltip" className="expanded-volume-slider" />
        </div>
        <div className="expanded-hint">{HINT_LINE}</div>
      </div>

      {queueOpen && <div className="queue-scrim" data-testid="queue-scrim" onClick={() => setQueueOpen(false)} />}
      <QueuePanel open={queueOpen} panelRef={queueRef} />
    </div>
  );
}
