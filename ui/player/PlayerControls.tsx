import { cloneElement, type ReactElement } from "react";
import { Infinity as AutoplayIcon, Pause, Play, Repeat1, SkipBack, SkipForward, Volume2, VolumeX } from "lucide-react";
import { Tooltip, ValueSlider, type TooltipProps } from "../common";
import { useControlsStore } from "./controlsStore";
import {
  changeVolume,
  playNext,
  playPrevious,
  seekTo,
  toggleAutoplay,
  toggleMute,
  togglePlayPause,
  toggleRepeat,
} from "./operations";
import { usePlayerStore } from "./playerStore";
import { formatTime } from "../common/time";

// The controls the bar and the expanded player share. The bar shows their hints
// with the web view's plain hover titles, the expanded player with the tooltip
// control; both name them with a label of their own (a hint with its key is
// not a name).

export type HintStyle = "title" | "tooltip";

type HintTarget = ReactElement<{ title?: string; "aria-label"?: string } & TooltipProps["children"]["props"]>;

function Hint({ style, text, label, children }: { style: HintStyle; text: string; label: string; children: HintTarget }) {
  if (style === "title") return cloneElement(children, { title: text, "aria-label": label });
  return <Tooltip text={text}>{cloneElement(children, { "aria-label": label })}</Tooltip>;
}

const percent = (v: number) => `${Math.round(v * 100)}%`;

export function TransportButtons({ hints, playText, size }: { hints: HintStyle; playText: string; size: number }) {
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  const repeatOne = useControlsStore((s) => s.repeatMode === "one");
  const autoplay = useControlsStore((s) => s.autoplay);
  const playSize = hints === "tooltip" ? size + 4 : size;
  return (
    <>
      <Hint style={hints} text="Reprodução automática (S)" label="Reprodução automática">
        <button type="button" className={`player-toggle${autoplay ? " on" : ""}`} aria-pressed={autoplay} onClick={toggleAutoplay}>
          <AutoplayIcon size={size - 2} />
        </button>
      </Hint>
      <Hint style={hints} text="Anterior (←)" label="Anterior">
        <button type="button" className="player-button" onClick={() => void playPrevious()}>
          <SkipBack size={size} />
        </button>
      </Hint>
      <Hint style={hints} text={playText} label={isPlaying ? "Pausar" : "Tocar"}>
        <button type="button" className="player-button play" onClick={togglePlayPause}>
          {isPlaying ? <Pause size={playSize} /> : <Play size={playSize} />}
        </button>
      </Hint>
      <Hint style={hints} text="Próxima (→)" label="Próxima">
        <button type="button" className="player-button" onClick={() => void playNext()}>
          <SkipForward size={size} />
        </button>
      </Hint>
      <Hint style={hints} text={repeatOne ? "Desativar repetição (R)" : "Repetir atual (R)"} label="Repetir atual">
        <button type="button" className={`player-toggle${repeatOne ? " on" : ""}`} aria-pressed={repeatOne} onClick={toggleRepeat}>
          <Repeat1 size={size - 2} />
        </button>
      </Hint>
    </>
  );
}

/** The mute button and the volume slider; the slider shows 0 while muted. */
export function VolumeControl({ hints, className }: { hints: HintStyle; className: string }) {
  const volume = usePlayerStore((s) => s.volume);
  const muted = useControlsStore((s) => s.muted);
  return (
    <>
      <Hint style={hints} text="Mudo (M)" label={muted ? "Ativar som" : "Mudo"}>
        <button type="button" className="player-button" onClick={toggleMute}>
          {muted ? <VolumeX size={18} /> : <Volume2 size={18} />}
        </button>
      </Hint>
      <div className={className}>
        <ValueSlider value={muted ? 0 : volume} onChange={changeVolume} formatTooltip={percent} thin={hints === "title"} aria-label="Volume" />
      </div>
    </>
  );
}

/** The seek slider over the song's length (1 while the length is unknown). */
export function SeekSlider({ thin }: { thin: boolean }) {
  const position = useControlsStore((s) => s.position);
  const duration = useControlsStore((s) => s.duration);
  return (
    <ValueSlider
      thin={thin}
      min={0}
      max={duration > 0 ? duration : 1}
      step={1}
      value={position}
      onChange={seekTo}
      formatTooltip={formatTime}
      aria-label="Posição"
    />
  );
}
