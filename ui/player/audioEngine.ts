import type { Howl } from "howler";
import { convertFileSrc } from "../host/media";
import { markSpareElements, routeThroughStage, setStageGain, setStageVolume, soundsThroughStage } from "./gainStage";
import { usePlayerStore } from "./playerStore";

// One loaded sound at a time, played through a media element straight from
// the local-media address (streaming: the file is never decoded into memory
// as a whole). Loading a new sound always stops and unloads the old one
// first, so two songs never sound together.
//
// The playback library is loaded with the first song, not with the
// interface: as it is evaluated it probes which formats the web view plays,
// and the first probe starts the web view's whole media framework — seconds
// on a machine that has not cached its plug-in registry, all of it before the
// first screen could show.

/** Format hints for the library, from the file's last extension. */
export function formatsFor(path: string): string[] {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "mp3";
  if (ext === "m4a" || ext === "mp4" || ext === "aac") return ["m4a"];
  if (ext === "webm" || ext === "opus") return ["webm"];
  return [ext];
}

interface LoadSpec {
  url: string;
  formats: string[];
  onEnd: () => void;
  /** The song's own gain (a factor), applied under the volume. */
  gain: number;
}

type Library = typeof import("howler");

let library: Library | null = null;
let loadingLibrary: Promise<Library> | null = null;

/** Loads the playback library once; a failed load is tried again next time. */
export function loadAudioLibrary(): Promise<Library> {
  loadingLibrary ??= import("howler").then(
    (loaded) => (library = loaded),
    (err: unknown) => {
      loadingLibrary = null;
      throw err;
    },
  );
  return loadingLibrary;
}

let sound: Howl | null = null;
let last: LoadSpec | null = null;
// A sound asked for while the library was still loading: made once it is
// there, unless a newer one was asked for meanwhile. Pause, resume and volume
// changes in between apply to it.
let waiting: { load: LoadSpec; volume: number; play: boolean } | null = null;

/** The element the library plays a sound through (html5 mode keeps one per sound). */
function elementOf(made: Howl): HTMLMediaElement | null {
  const node = (made as unknown as { _sounds?: { _node?: unknown }[] })._sounds?.[0]?._node;
  return node instanceof HTMLMediaElement ? node : null;
}

function make(lib: Library, load: LoadSpec, volume: number, play: boolean): void {
  markSpareElements(lib.Howler);
  setStageGain(load.gain);
  sound = new lib.Howl({
    src: [load.url],
    format: load.formats,
    html5: true,
    autoplay: play,
    volume,
    onend: () => load.onEnd(),
    onloaderror: (_id, error) => console.error("[audio] load error:", error),
    onplayerror: (_id, error) => console.error("[audio] play error:", error),
  });
  // Through the stage the volume is the stage's; the element plays at full.
  if (routeThroughStage(elementOf(sound))) {
    setStageVolume(volume);
    sound.volume(1);
  }
}

function create(load: LoadSpec, volume: number): void {
  if (sound) {
    sound.stop();
    sound.unload();
    sound = null;
  }
  if (library) {
    waiting = null;
    make(library, load, volume, true);
    return;
  }
  const request = { load, volume, play: true };
  waiting = request;
  loadAudioLibrary().then(
    (lib) => {
      if (waiting !== request) return;
      waiting = null;
      make(lib, request.load, request.volume, request.play);
    },
    (err: unknown) => {
      if (waiting === request) waiting = null;
      console.error("[audio] load error:", err);
    },
  );
}

export interface LoadOptions {
  onEnd: () => void;
  volume?: number;
  /** The song's gain as a factor (1: its own level). */
  gain?: number;
}

export function loadAndPlay(path: string, { onEnd, volume = 1, gain = 1 }: LoadOptions): void {
  last = { url: convertFileSrc(path), formats: formatsFor(path), onEnd, gain };
  create(last, volume);
}

/** Changes the loaded song's gain (the common-level switch was turned). */
export function setSongGain(gain: number): void {
  if (last) last.gain = gain;
  setStageGain(gain);
}

/** Starts the last loaded song again from its beginning, at the player's volume now. */
export function replayCurrent(): void {
  if (last) create(last, usePlayerStore.getState().volume);
}

export function pauseAudio(): void {
  if (waiting) waiting.play = false;
  sound?.pause();
}

export function resumeAudio(): void {
  if (waiting) waiting.play = true;
  // A second play on a sound that is already playing would start a second
  // copy of it on top of the first.
  if (!sound || sound.playing()) return;
  sound.play();
  startHeldElements(sound);
}

// The library's own fields, read where it gives no call for them.
interface HowlInside {
  _state?: string;
  _sounds?: { _node?: HTMLMediaElement }[];
}

/**
 * A paused element may be held with only its current frame ready: the web
 * view stops loading it. The library then waits for "can play through"
 * before it starts the element, which the web view says only once it loads
 * again, and it loads again only once played; every later play and pause
 * waits behind (the first pause of a song was its last). The element can
 * start from what it holds: the library is told so.
 */
function startHeldElements(howl: Howl): void {
  const inside = howl as unknown as HowlInside;
  if (inside._state !== "loading") return;
  for (const { _node: node } of inside._sounds ?? []) {
    if (node && node.paused && node.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) node.dispatchEvent(new Event("canplaythrough"));
  }
}

export function seekAudio(seconds: number): void {
  sound?.seek(seconds);
}

export function setAudioVolume(volume: number): void {
  if (waiting) waiting.volume = volume;
  if (sound && soundsThroughStage()) setStageVolume(volume);
  else sound?.volume(volume);
}

export function getAudioPosition(): number {
  const at = sound?.seek();
  return typeof at === "number" && Number.isFinite(at) ? at : 0;
}

export function getAudioDuration(): number {
  const d = sound?.duration();
  return typeof d === "number" && Number.isFinite(d) ? d : 0;
}
