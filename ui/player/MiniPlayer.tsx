import { useEffect, useState } from "react";
import { Maximize2 } from "lucide-react";
import { Artwork } from "./Artwork";
import { usePlayerController } from "./controller";
import { useControlsStore } from "./controlsStore";
import { changeVolume, seekTo, toggleAutoplay, toggleMute, togglePlayPause, toggleRepeat } from "./operations";
import { SeekSlider, TransportButtons, VolumeControl } from "./PlayerControls";
import { PlayerAnnouncer } from "./PlayerAnnouncer";
import { PlayerExpanded } from "./PlayerExpanded";
import { usePlayerStore } from "./playerStore";
import { focusedControlOwns, isPlayerKey } from "./shortcuts";
import { formatTime } from "../common/time";
import "./player.css";

const SEEK_STEP_S = 5;
const VOLUME_STEP = 0.1;

/** The keyboard shortcuts of the player, for the whole document. */
function usePlayerShortcuts(expanded: boolean, setExpanded: (open: boolean) => void, hasSong: boolean): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPlayerKey(e)) return;
      if (e.key === "f" || e.key === "F") {
        // Without a song there is no expanded player to open.
        if (hasSong) setExpanded(!expanded);
        return;
      }
      if (!expanded || !hasSong) return;
      // A focused button takes its own Space, once; the shortcut stays out.
      if (focusedControlOwns(e)) return;
      const { position, duration } = useControlsStore.getState();
      const volume = usePlayerStore.getState().volume;
      switch (e.key) {
        case "Escape":
          setExpanded(false);
          break;
        case " ":
          togglePlayPause();
          break;
        case "ArrowRight":
          seekTo(Math.min(duration, position + SEEK_STEP_S));
          break;
        case "ArrowLeft":
          seekTo(Math.max(0, position - SEEK_STEP_S));
          break;
        case "ArrowUp":
          changeVolume(Math.min(1, volume + VOLUME_STEP));
          break;
        case "ArrowDown":
          changeVolume(Math.max(0, volume - VOLUME_STEP));
          break;
        case "m":
        case "M":
          toggleMute();
          break;
        case "r":
        case "R":
          toggleRepeat();
          break;
        case "s":
        case "S":
          toggleAutoplay();
          break;
        default:
          return;
      }
      // Keys the player took do not also scroll the page.
      e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [expanded, setExpanded, hasSong]);
}

/**
 * The strip under the content while a song is current. It also hosts the
 * player's controller and shortcuts, which work with or without a song.
 */
export function MiniPlayer() {
  usePlayerController();
  const song = usePlayerStore((s) => s.currentSong);
  const position = useControlsStore((s) => s.position);
  const duration = useControlsStore((s) => s.duration);
  const [expanded, setExpanded] = useState(false);
  usePlayerShortcuts(expanded, setExpanded, song !== null);

  // The views go with the song (for instance when it is deleted).
  useEffect(() => {
    if (!song) setExpanded(false);
  }, [song]);

  if (!song) return <PlayerAnnouncer />;

  return (
    <>
      {/* The expanded player, which shuts the rest away from a screen reader, announces for itself. */}
      {!expanded && <PlayerAnnouncer />}
      <div className="mini-player" role="region" aria-label="Reprodutor" data-testid="mini-player">
        <div className="mini-left">
          <button type="button" className="mini-thumb" onClick={() => setExpanded(true)} aria-label="Expandir">
            <Artwork url={song.thumbnail_url} className="mini-thumb-image" />
            <span className="mini-thumb-expand" aria-hidden="true">
              <Maximize2 size={16} />
            </span>
          </button>
          <div className="mini-titles">
            <div className="mini-title">{song.title}</div>
            <div className="mini-artist">{song.artist}</div>
          </div>
        </div>

        <div className="mini-center">
          <div className="mini-controls">
            <TransportButtons hints="title" playText="Play/Pause (Espaço)" size={18} />
          </div>
          <div className="mini-seek">
            <span className="player-time">{formatTime(position)}</span>
            <SeekSlider thin />
            <span className="player-time">{formatTime(duration)}</span>
          </div>
        </div>

        <div className="mini-right">
          <VolumeControl hints="title" className="mini-volume" />
          <button type="button" className="player-button" title="Expandir (F)" aria-label="Expandir" onClick={() => setExpanded(true)}>
            <Maximize2 size={16} />
          </button>
        </div>
      </div>
      {expanded && <PlayerExpanded onClose={() => setExpanded(false)} />}
    </>
  );
}
