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
  const node = (made as unknown as HowlInside)._sounds?.[0]?._node;
  return node instanceof HTMLMediaElement ? node : null;
}

// The library answers play, pause and seek late (its listeners run on a
// later turn) and, while a play is starting, it keeps any pause, seek or
// volume change in a queue that it may never come back to: a quick pause
// after a play was lost and the song went on under a paused player. So the
// engine keeps what was asked last (`wanted`) and gives the library one
// request at a time: while a play or a seek is on its way (`busy`), a new
// pause or play only changes `wanted`, and a seek or volume waits. Each time
// the library answers, and a moment after each request, the element's own
// state is compared with `wanted` and set right.

/** How soon after a request or an answer the element is checked. */
export const SETTLE_CHECK_MS = 250;
/** A request the library has not answered by then is taken as answered. */
export const SETTLE_LIMIT_MS = 3_000;

let wanted = false;
let busy = false;
let busySince = 0;
let pendingSeek: number | null = null;
let pendingVolume: number | null = null;
// The element was paused while the library was starting it: the failed
// start the library then reports is that pause, not a play failure.
let pausedUnderLibrary = false;
let check: ReturnType<typeof setTimeout> | null = null;

function scheduleCheck(): void {
  if (check !== null) clearTimeout(check);
  check = setTimeout(() => {
    check = null;
    if (!busy) return reconcile();
    // The web view may play an element for long before the library hears of
    // it (or never tell it): a pause asked meanwhile goes to the element.
    const element = sound ? elementOf(sound) : null;
    if (!wanted && element && !element.paused) {
      pausedUnderLibrary = true;
      element.pause();
    }
    if (Date.now() - busySince >= SETTLE_LIMIT_MS) settled();
    else scheduleCheck();
  }, SETTLE_CHECK_MS);
}

function setBusy(): void {
  busy = true;
  pausedUnderLibrary = false;
  busySince = Date.now();
}

/** The sound's one id: naming it on play keeps the library from taking a second copy. */
function idOf(made: Howl): number | undefined {
  return (made as unknown as HowlInside)._sounds?.[0]?._id;
}

/** The library has answered the request on its way: what waited goes now. */
function settled(): void {
  busy = false;
  if (!sound) return;
  if (pendingVolume !== null) sound.volume(pendingVolume);
  pendingVolume = null;
  if (pendingSeek !== null) {
    const to = pendingSeek;
    pendingSeek = null;
    seekNow(sound, to);
    return;
  }
  reconcile();
}

/** Sets the element playing or paused as was asked last. */
function reconcile(): void {
  if (!sound || busy) return;
  const element = elementOf(sound);
  const id = idOf(sound);
  const playing = element ? !element.paused : sound.playing();
  if (wanted && !playing) {
    // The library believes it plays an element that stopped: tell it first,
    // or it would take the play for one already done.
    if (sound.playing(id)) sound.pause(id);
    setBusy();
    sound.play(id);
    startHeldElements(sound);
    scheduleCheck();
  } else if (!wanted && playing) {
    sound.pause(id);
    // Where the library believed it paused already, the element is told itself.
    if (element && !element.paused) element.pause();
  }
}

function make(lib: Library, load: LoadSpec, volume: number, play: boolean): void {
  markSpareElements(lib.Howler);
  setStageGain(load.gain);
  wanted = play;
  busy = false;
  pendingSeek = null;
  pendingVolume = null;
  if (play) setBusy();
  const made: Howl = new lib.Howl({
    src: [load.url],
    format: load.formats,
    html5: true,
    autoplay: play,
    volume,
    onend: () => {
      if (sound === made) {
        // At its end the element stops by itself: nothing is to start it again.
        wanted = false;
        busy = false;
      }
      load.onEnd();
    },
    onplay: () => {
      if (sound === made) settled();
    },
    onseek: () => {
      if (sound === made) settled();
    },
    onloaderror: (_id, error) => {
      if (sound === made) busy = false;
      console.error("[audio] load error:", error);
    },
    onplayerror: (_id, error) => {
      if (sound === made && pausedUnderLibrary) return settled();
      if (sound === made) {
        // Not tried again by itself: the next play request tries.
        wanted = false;
        settled();
      }
      console.error("[audio] play error:", error);
    },
  });
  sound = made;
  // Through the stage the volume is the stage's; the element plays at full.
  if (routeThroughStage(elementOf(made))) {
    setStageVolume(volume);
    made.volume(1);
  }
  if (play) scheduleCheck();
}

function create(load: LoadSpec, volume: number, play = true): void {
  if (sound) {
    const old = sound;
    sound = null;
    old.stop();
    old.unload();
  }
  if (library) {
    waiting = null;
    make(library, load, volume, play);
    return;
  }
  const request = { load, volume, play };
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

/**
 * Starts the last loaded song again from its beginning, at the player's
 * volume now. A song paused just before its end arrived waits at its
 * beginning, paused, as the player says.
 */
export function replayCurrent(): void {
  const { volume, isPlaying } = usePlayerStore.getState();
  if (last) create(last, volume, isPlaying);
}

export function pauseAudio(): void {
  if (waiting) waiting.play = false;
  wanted = false;
  reconcile();
  scheduleCheck();
}

export function resumeAudio(): void {
  if (waiting) waiting.play = true;
  wanted = true;
  reconcile();
  scheduleCheck();
}

// The library's own fields, read where it gives no call for them.
interface HowlInside {
  _state?: string;
  _sounds?: { _node?: unknown; _id?: number }[];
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
    if (node instanceof HTMLMediaElement && node.paused && node.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) node.dispatchEvent(new Event("canplaythrough"));
  }
}

export function seekAudio(seconds: number): void {
  if (!sound) return;
  if (busy) {
    pendingSeek = seconds;
    return;
  }
  seekNow(sound, seconds);
}

function seekNow(made: Howl, seconds: number): void {
  setBusy();
  // With the id named, a position equal to an id is not read as one.
  const id = idOf(made);
  if (id === undefined) made.seek(seconds);
  else made.seek(seconds, id);
  scheduleCheck();
}

export function setAudioVolume(volume: number): void {
  if (waiting) waiting.volume = volume;
  if (sound && soundsThroughStage()) setStageVolume(volume);
  else if (sound && busy) pendingVolume = volume;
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
