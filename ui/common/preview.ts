// The preview player of the add-song dialog: plays one search result at a
// time, streamed through the range loader when the web view takes the stream
// type, else from the media URL directly. It never sounds together with the
// main player. Every start takes a new generation number and every
// asynchronous step checks it, so a late answer of an older preview never
// touches the newer one.
//
// It sits below the add-song flow that shows it and the player it yields to:
// the stream address of a video and the main player reach it as links
// (`linkPreview`), given by the player before the dialog opens.
import { create } from "zustand";
import { failure, type Result } from "./result";
import {
  STREAM_TYPE,
  installSeekHandling,
  startRangeLoader,
  type MediaSourceLike,
  type RangeLoader,
  type RangeLoaderCallbacks,
} from "./rangeLoader";

export const PREVIEW_VOLUME_KEY = "harmonela_preview_volume";
const DEFAULT_VOLUME = 0.7;
const ATTEMPTS = 3;
const ATTEMPT_STEP_MS = 400;

/** The stored preview volume: 0.7 when missing or not a number, else clamped to 0–1. */
export function parsePreviewVolume(text: string | null): number {
  if (text === null || text.trim() === "") return DEFAULT_VOLUME;
  const value = Number(text);
  if (!Number.isFinite(value)) return DEFAULT_VOLUME;
  return Math.min(1, Math.max(0, value));
}

function readStoredVolume(): number {
  try {
    return parsePreviewVolume(localStorage.getItem(PREVIEW_VOLUME_KEY));
  } catch {
    return DEFAULT_VOLUME;
  }
}

/** What is previewed: a search result, of which the preview reads the video id and the known length. */
export interface PreviewTarget {
  id: string;
  /** Seconds; 0 or less when unknown. */
  duration: number;
}

/** What the preview needs of the program above it. */
export interface PreviewLinks {
  getPreviewUrl: (videoId: string) => Promise<Result<string>>;
  /** Whether the main player is playing now. */
  mainPlaying: () => boolean;
  pauseMain: () => void;
  /** Calls `listener` whenever the main player starts a song or resumes; answers the function that stops. */
  onMainStart: (listener: () => void) => () => void;
}

const MSG_UNLINKED = "Não foi possível carregar a pré-escuta.";

// Until the player links it, the preview plays nothing and yields to nothing.
let links: PreviewLinks = {
  getPreviewUrl: async () => failure(MSG_UNLINKED),
  mainPlaying: () => false,
  pauseMain: () => {},
  onMainStart: () => () => {},
};

export function linkPreview(replacement: PreviewLinks): void {
  links = replacement;
}

export interface PreviewState {
  previewId: string | null;
  loading: boolean;
  playing: boolean;
  failed: boolean;
  position: number;
  duration: number;
  bufferedEnd: number;
  volume: number;
  muted: boolean;
  /** The result whose preview waits for the member because the main player plays. */
  waiting: PreviewTarget | null;
}

const idle = {
  previewId: null,
  loading: false,
  playing: false,
  failed: false,
  position: 0,
  duration: 0,
  bufferedEnd: 0,
  waiting: null,
} satisfies Partial<PreviewState>;

export const usePreviewStore = create<PreviewState>()(() => ({
  ...idle,
  volume: readStoredVolume(),
  muted: false,
}));

// The part of an audio element the preview uses.
export interface PreviewElement extends EventTarget {
  preload: string;
  volume: number;
  src: string;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  readonly buffered: TimeRanges;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
}

export interface PreviewDeps {
  getPreviewUrl: (videoId: string) => Promise<Result<string>>;
  createElement: () => PreviewElement;
  streamSupported: () => boolean;
  createMediaSource: () => MediaSourceLike;
  createObjectURL: (source: MediaSourceLike) => string;
  revokeObjectURL: (url: string) => void;
  startLoader: (url: string, source: MediaSourceLike, callbacks: RangeLoaderCallbacks) => RangeLoader;
  wait: (ms: number) => Promise<void>;
}

/** The stream path needs Media Source Extensions and the stream type among its playable ones. */
export function streamSupported(): boolean {
  const MS = (globalThis as { MediaSource?: { isTypeSupported?: (type: string) => boolean } }).MediaSource;
  try {
    return typeof MS?.isTypeSupported === "function" && MS.isTypeSupported(STREAM_TYPE);
  } catch {
    return false;
  }
}

const browserDeps: PreviewDeps = {
  getPreviewUrl: (videoId) => links.getPreviewUrl(videoId),
  createElement: () => new Audio() as PreviewElement,
  streamSupported,
  createMediaSource: () => new MediaSource() as unknown as MediaSourceLike,
  createObjectURL: (source) => URL.createObjectURL(source as unknown as MediaSource),
  revokeObjectURL: (url) => URL.revokeObjectURL(url),
  startLoader: (url, source, callbacks) => startRangeLoader(url, source, callbacks),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

let deps: PreviewDeps = browserDeps;

/** Replaces the platform pieces (tests); answers the function that puts them back. */
export function setPreviewDeps(replacement: Partial<PreviewDeps>): () => void {
  deps = { ...browserDeps, ...replacement };
  return () => {
    deps = browserDeps;
  };
}

// What the current preview holds outside the store.
let generation = 0;
let element: PreviewElement | null = null;
let loader: RangeLoader | null = null;
let objectUrl: string | null = null;
let removeSeekHandling: (() => void) | null = null;
const urlCache = new Map<string, string>();

const set = (partial: Partial<PreviewState>) => usePreviewStore.setState(partial);
const mainPlaying = () => links.mainPlaying();

// Nothing of a released element keeps fetching: its source is cleared and
// the element reloaded, which ends any network activity it had.
function releaseElement(el: PreviewElement): void {
  try {
    el.pause();
    el.removeAttribute("src");
    el.load();
  } catch {
    // An element the platform already tore down.
  }
}

function releaseCurrent(): void {
  removeSeekHandling?.();
  removeSeekHandling = null;
  loader?.abort();
  loader = null;
  if (objectUrl !== null) deps.revokeObjectURL(objectUrl);
  objectUrl = null;
  if (element) releaseElement(element);
  element = null;
}

/** The current preview's media element (test hooks). */
export function currentPreviewElement(): PreviewElement | null {
  return element;
}

/** Stops the preview: every attempt in flight ends at its next check. */
export function stopPreview(): void {
  generation++;
  releaseCurrent();
  set({ ...idle });
}

/** Stops the preview and forgets the media URLs (each reset of the dialog). */
export function resetPreview(): void {
  stopPreview();
  urlCache.clear();
}

function effectiveDuration(result: PreviewTarget, el: PreviewElement): number {
  if (result.duration > 0) return result.duration;
  return Number.isFinite(el.duration) && el.duration > 0 ? el.duration : 0;
}

function listen(el: PreviewElement, result: PreviewTarget, gen: number, fail: (err: unknown) => void): void {
  // Whether sound has come out. paused turns false at play() already, long
  // before anything loaded, so it cannot tell a failed load from a hiccup.
  let sounded = false;
  const on = (type: string, handler: () => void) =>
    el.addEventListener(type, () => {
      if (gen === generation && el === element) handler();
    });
  on("timeupdate", () => {
    const duration = effectiveDuration(result, el);
    if (duration > 0 && el.currentTime >= duration) {
      el.pause();
      el.currentTime = 0;
      set({ playing: false, position: 0 });
    } else {
      set({ position: el.currentTime });
    }
  });
  on("progress", () => {
    const ranges = el.buffered;
    if (ranges.length > 0 && effectiveDuration(result, el) > 0) set({ bufferedEnd: ranges.end(ranges.length - 1) });
  });
  on("loadedmetadata", () => {
    if (result.duration <= 0 && Number.isFinite(el.duration)) set({ duration: el.duration });
  });
  on("ended", () => set({ playing: false, position: 0 }));
  on("playing", () => {
    sounded = true;
    set({ playing: true, failed: false, loading: false });
  });
  on("waiting", () => set({ loading: true }));
  on("canplay", () => set({ loading: false }));
  on("pause", () => set({ playing: false }));
  on("error", () => {
    if (sounded || el.currentTime > 0) {
      console.warn("[preview] erro não-fatal de áudio");
      return;
    }
    fail(new Error("media element error"));
  });
}

async function runAttempt(result: PreviewTarget, gen: number, n: number): Promise<void> {
  let failedOnce = false;
  const fail = (err: unknown) => {
    if (failedOnce) return;
    failedOnce = true;
    void attemptFailed(result, gen, n, err);
  };
  try {
    let url = urlCache.get(result.id);
    if (url === undefined) {
      const answer = await deps.getPreviewUrl(result.id);
      if (gen !== generation) return;
      if (!answer.ok) throw new Error(answer.error);
      url = answer.value;
      urlCache.set(result.id, url);
    }

    const el = deps.createElement();
    el.preload = "auto";
    const { muted, volume } = usePreviewStore.getState();
    el.volume = muted ? 0 : volume;
    element = el;

    if (deps.streamSupported()) {
      try {
        const source = deps.createMediaSource();
        const sourceUrl = deps.createObjectURL(source);
        objectUrl = sourceUrl;
        el.src = sourceUrl;
        const started = deps.startLoader(url, source, {
          onBufferedEnd: (seconds) => {
            if (gen === generation) set({ bufferedEnd: seconds });
          },
          currentTime: () => el.currentTime,
          onError: (err) => console.warn("[preview] MSE stream error:", err),
        });
        loader = started;
        removeSeekHandling = installSeekHandling(el, started, result.duration);
      } catch (err) {
        console.warn("[preview] MSE setup falhou, usando URL direta:", err);
        if (objectUrl !== null) deps.revokeObjectURL(objectUrl);
        objectUrl = null;
        el.src = url;
      }
    } else {
      el.src = url;
    }

    if (result.duration > 0) set({ duration: result.duration });
    listen(el, result, gen, fail);

    if (gen !== generation) {
      releaseElement(el);
      return;
    }
    if (mainPlaying()) {
      releaseCurrent();
      set({ previewId: null, playing: false, loading: false });
      return;
    }
    el.play().catch((err) => console.warn("[preview] play() promise rejected (often non-fatal)", err));
  } catch (err) {
    fail(err);
  }
}

async function attemptFailed(result: PreviewTarget, gen: number, n: number, err: unknown): Promise<void> {
  console.warn(`[preview] tentativa ${n}/${ATTEMPTS} falhou:`, err);
  if (gen !== generation) return;
  releaseCurrent();
  // The next attempt asks for a fresh URL: a media URL expires.
  urlCache.delete(result.id);
  if (n < ATTEMPTS) {
    await deps.wait(ATTEMPT_STEP_MS * n);
    if (gen === generation) void runAttempt(result, gen, n + 1);
    return;
  }
  console.warn(`[preview] todas as ${ATTEMPTS} tentativas falharam`);
  set({ failed: true, playing: false, loading: false });
}

function startPreview(result: PreviewTarget): void {
  stopPreview();
  set({ previewId: result.id, loading: true });
  const gen = ++generation;
  void runAttempt(result, gen, 1);
}

/** The preview button of a result (and the strip's play/pause). */
export function previewClick(result: PreviewTarget): void {
  const { previewId } = usePreviewStore.getState();
  if (previewId === result.id && element) {
    if (!element.paused) {
      element.pause();
    } else {
      element.play().catch((err) => console.warn("[preview] play() resume rejected", err));
    }
    return;
  }
  if (mainPlaying()) {
    set({ waiting: result });
    return;
  }
  set({ waiting: null });
  startPreview(result);
}

/** "Pausar player principal": the main player pauses and the waiting preview starts. */
export function pauseMainAndPreview(): void {
  const { waiting } = usePreviewStore.getState();
  links.pauseMain();
  set({ waiting: null });
  if (waiting) startPreview(waiting);
}

/** "Continuar tocando": the main player is left alone. */
export function keepMainPlaying(): void {
  set({ waiting: null });
}

function storeVolume(volume: number): void {
  try {
    localStorage.setItem(PREVIEW_VOLUME_KEY, String(volume));
  } catch {
    // Storage refused (full or disabled): the volume holds for this session.
  }
}

/** The volume slider: above 0 it also ends the mute. */
export function setPreviewVolume(volume: number): void {
  const clamped = Math.min(1, Math.max(0, volume));
  const muted = clamped > 0 ? false : usePreviewStore.getState().muted;
  set({ volume: clamped, muted });
  if (element) element.volume = muted ? 0 : clamped;
  storeVolume(clamped);
}

export function togglePreviewMute(): void {
  const { muted, volume } = usePreviewStore.getState();
  set({ muted: !muted });
  if (element) element.volume = !muted ? 0 : volume;
  storeVolume(volume);
}

/** The seek slider: only while a duration is known. */
export function seekPreview(seconds: number): void {
  if (!element || usePreviewStore.getState().duration <= 0) return;
  element.currentTime = seconds;
  set({ position: seconds });
}

/**
 * Stops the preview whenever the main player starts a song or resumes — from
 * a click, a media key or the system's controls, which all go through the
 * player store. Answers the function that stops watching.
 */
export function watchMainPlayer(): () => void {
  return links.onMainStart(() => {
    const { previewId, waiting } = usePreviewStore.getState();
    if (previewId !== null || waiting !== null) stopPreview();
  });
}
