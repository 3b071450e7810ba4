// The player's songs sound through a Web Audio gain stage: media element →
// MediaElementAudioSourceNode → GainNode → the context's output. A quiet
// song must be raised above what the element's own volume allows (it stops
// at 1). The member's volume is applied here too, times the song's gain: a
// web view may leave the element's own volume out of what the graph hears
// (WebKitGTK does), so an element sounding through the stage keeps volume 1.
//
// The stage hears an element only when its source allows the page's origin
// (the local-media server answers CORS for it) and the element asked for it
// (`crossOrigin = "anonymous"`, set before its source): otherwise the graph
// gets silence. So every element the playback library may hand out is marked
// before a sound is made, and an element that is not marked is left to play
// by itself at its own level rather than through a silent stage.
//
// An element can be tied to one source node for its whole life, and the
// playback library reuses its elements: each element keeps its node.

interface Stage {
  context: AudioContext;
  gain: GainNode;
}

let stage: Stage | null = null;
let stageFailed = false;
const sources = new WeakMap<HTMLMediaElement, MediaElementAudioSourceNode>();
let routed: MediaElementAudioSourceNode | null = null;
let factor = 1;
let volume = 1;

function apply(): void {
  if (stage) stage.gain.gain.setValueAtTime(factor * volume, stage.context.currentTime);
}

// Test builds also listen to the stage (a capture of what it sends out).
type Tap = (context: AudioContext, output: AudioNode) => void;
const taps: Tap[] = [];

/** Called with the stage once it exists (test builds' capture). */
export function tapStage(tap: Tap): void {
  taps.push(tap);
  if (stage) tap(stage.context, stage.gain);
}

function ensureStage(): Stage | null {
  if (stage || stageFailed) return stage;
  // A web view without Web Audio plays every song at its own level.
  if (typeof AudioContext === "undefined") return null;
  try {
    const context = new AudioContext();
    const gain = context.createGain();
    gain.gain.value = factor * volume;
    gain.connect(context.destination);
    stage = { context, gain };
    for (const tap of taps) tap(context, gain);
  } catch (err) {
    stageFailed = true;
    console.error("[audio] estágio de ganho indisponível:", err);
  }
  return stage;
}

interface ElementPool {
  _html5AudioPool?: HTMLAudioElement[];
}

/**
 * Marks the playback library's spare elements for cross-origin reads before
 * it takes one for a new sound (it sets the source at once). When it has none
 * to spare, one marked element is put there for it.
 */
export function markSpareElements(library: unknown): void {
  const pool = (library as ElementPool | null)?._html5AudioPool;
  if (!Array.isArray(pool)) return;
  if (pool.length === 0) {
    const element = new Audio() as HTMLAudioElement & { _unlocked?: boolean };
    // The library keeps only elements it knows may play.
    element._unlocked = true;
    pool.push(element);
  }
  for (const element of pool) element.crossOrigin = "anonymous";
}

// Whether the element playing now sounds through the stage.
let current = false;

/**
 * Sends `element` through the stage (and nothing else that went before it);
 * false when it cannot, and then the element plays by itself at its own level.
 */
export function routeThroughStage(element: HTMLMediaElement | null | undefined): boolean {
  current = false;
  if (!element || element.crossOrigin !== "anonymous") return false;
  const s = ensureStage();
  if (!s) return false;
  try {
    let source = sources.get(element);
    if (!source) {
      source = s.context.createMediaElementSource(element);
      sources.set(element, source);
    }
    if (routed !== source) {
      routed?.disconnect();
      source.connect(s.gain);
      routed = source;
    }
  } catch (err) {
    console.error("[audio] estágio de ganho indisponível:", err);
    return false;
  }
  // A context made before the page could play starts suspended.
  if (s.context.state !== "running") void s.context.resume().catch(() => undefined);
  current = true;
  return true;
}

/** Sets the song's gain (a factor, 1 for none) at once. */
export function setStageGain(next: number): void {
  factor = next;
  apply();
}

/** Sets the member's volume (0 to 1) at once. */
export function setStageVolume(next: number): void {
  volume = next;
  apply();
}

/** Whether the song playing now sounds through the stage. */
export function soundsThroughStage(): boolean {
  return current;
}

/** The gain applied to the song playing now: 1 when it does not sound through the stage. */
export function appliedGain(): number {
  return current ? factor : 1;
}
