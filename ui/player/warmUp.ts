import { loadAudioFolder, useAudioFolder } from "../media/audioFolder";
import { getAudioDir, listAudioFiles } from "../media/audioStore";
import { join } from "../host/path";
import { convertFileSrc } from "../host/media";
import { formatsFor, loadAudioLibrary } from "./audioEngine";
import { usePlayerStore } from "./playerStore";

// The first sound of a run pays for setting the media pipeline up: the
// playback library's code, the web view's media framework with its plug-ins,
// the local-media server's first answer. Once the first screen is idle, one
// of the downloaded files is played through the same library, silent, and
// stopped as soon as it sounds, so the member's first "Tocar tudo" finds all
// of it ready. Nothing is shown and nothing is told of a failure: a warm-up
// that does not happen only leaves the first start as slow as it was.
//
// A member signing in for the first time has no file yet when the frame
// appears: the warm-up then waits for one. It tries again shortly after the
// shared picture of the folder gains a file (a download finished, a screen
// listed the folder), and meanwhile looks at the folder itself now and then
// (one listing each time, further apart each time). It is over once it has
// sounded, or once a song has been started: that start set the pipeline up.

/** How long after it is scheduled (the first screen drawn) the warm-up begins: the screen's paint first. */
export const WARM_UP_DELAY_MS = 300;
/** How long after a file appears in the picture the warm-up tries again. */
export const FILE_SETTLE_MS = 500;
/** The waits between its own looks at the folder while none has a file; the last one repeats. */
export const LOOK_AGAIN_MS: readonly number[] = [10_000, 30_000, 60_000];
/** A warm-up that has not sounded by then is dropped. */
const WARM_UP_LIMIT_MS = 10_000;

/** waiting: no attempt under way; trying: one is; over: sounded, or a song came first. */
let phase: "waiting" | "trying" | "over" = "waiting";
/** How many of the warm-up's own looks found nothing (picks the next wait). */
let emptyLooks = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
/** The subscriptions of the schedule that is running, if one is. */
let stopSchedule: (() => void) | null = null;

/** Whether a song is (or is being) played: the member came first. */
const playerInUse = () => usePlayerStore.getState().currentSong !== null;

/** The name of a file the picture holds, if it knows one ("" is a file just written, named by the listing that follows). */
function fileInPicture(): string | null {
  for (const name of useAudioFolder.getState().files.values()) if (name) return name;
  return null;
}

function tryIn(ms: number): void {
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void warmUp();
  }, ms);
}

function end(): void {
  phase = "over";
  stopSchedule?.();
}

/**
 * Warms the pipeline once per run, first `delayMs` from now, then again as
 * files appear. Answers a function that cancels what has not begun.
 */
export function scheduleWarmUp(delayMs: number = WARM_UP_DELAY_MS): () => void {
  if (phase === "over" || stopSchedule) return () => {};
  const stopFolder = useAudioFolder.subscribe((now, before) => {
    if (phase === "waiting" && now.files !== before.files && fileInPicture() !== null) tryIn(FILE_SETTLE_MS);
  });
  // A song started: the member's own start sets the pipeline up.
  const stopPlayer = usePlayerStore.subscribe((s) => {
    if (s.currentSong) end();
  });
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    stopFolder();
    stopPlayer();
    if (stopSchedule === stop) stopSchedule = null;
  };
  stopSchedule = stop;
  if (playerInUse()) end();
  else tryIn(delayMs);
  return stop;
}

/** A downloaded file's name: the picture's, or one listing of the folder's own. */
async function findFile(first: boolean): Promise<string | null> {
  if (first) await loadAudioFolder();
  const known = fileInPicture();
  if (known || first) return known;
  const listed = await listAudioFiles();
  return listed.values().next().value ?? null;
}

/** Nothing to warm with yet: back to waiting, the next look scheduled. */
function nothingYet(): void {
  if (phase !== "trying") return;
  phase = "waiting";
  if (!stopSchedule) return;
  // A file may have come while this look was under way.
  if (fileInPicture() !== null) tryIn(FILE_SETTLE_MS);
  else tryIn(LOOK_AGAIN_MS[Math.min(emptyLooks, LOOK_AGAIN_MS.length - 1)]!);
  emptyLooks++;
}

/** Answers whether a file was played silently through the library. */
export async function warmUp(): Promise<boolean> {
  if (phase !== "waiting") return false;
  if (playerInUse()) {
    end();
    return false;
  }
  phase = "trying";
  let name: string | null;
  let lib: Awaited<ReturnType<typeof loadAudioLibrary>>;
  let path: string;
  try {
    const first = !useAudioFolder.getState().loaded;
    lib = await loadAudioLibrary();
    name = await findFile(first);
    if (name) path = await join(await getAudioDir(), name);
  } catch {
    name = null;
  }
  if (!name) {
    nothingYet();
    return false;
  }
  // Over whatever comes of it: a file that will not play is not tried again
  // and again, and a song started meanwhile has set the pipeline up.
  end();
  if (playerInUse()) return false;
  return new Promise<boolean>((resolve) => {
    let sound: InstanceType<typeof lib.Howl> | null = null;
    const finish = (sounded: boolean) => {
      clearTimeout(limit);
      stopWatching();
      sound?.stop();
      sound?.unload();
      sound = null;
      resolve(sounded);
    };
    const limit = setTimeout(() => finish(false), WARM_UP_LIMIT_MS);
    // A song started meanwhile: out of its way at once.
    const stopWatching = usePlayerStore.subscribe((s) => {
      if (s.currentSong) finish(false);
    });
    try {
      sound = new lib.Howl({
        // The fragment tells this element's events from a song's own.
        src: [`${convertFileSrc(path)}#warm-up`],
        format: formatsFor(path),
        html5: true,
        volume: 0,
        autoplay: true,
        onplay: () => finish(true),
        onloaderror: () => finish(false),
        onplayerror: () => finish(false),
      });
    } catch {
      finish(false);
    }
  });
}
