import { loadAudioFolder, useAudioFolder } from "../media/audioFolder";
import { getAudioDir } from "../media/audioStore";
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

/** How long after the frame appears the warm-up begins. */
export const WARM_UP_DELAY_MS = 1_000;
/** A warm-up that has not sounded by then is dropped. */
const WARM_UP_LIMIT_MS = 10_000;

let started = false;

/** Whether a song is (or is being) played: the member came first. */
const playerInUse = () => usePlayerStore.getState().currentSong !== null;

/**
 * Warms the pipeline once per run, `delayMs` from now. Answers a function
 * that cancels it if it has not begun.
 */
export function scheduleWarmUp(delayMs: number = WARM_UP_DELAY_MS): () => void {
  if (started) return () => {};
  const timer = setTimeout(() => void warmUp(), delayMs);
  return () => clearTimeout(timer);
}

/** Answers whether a file was played silently through the library. */
export async function warmUp(): Promise<boolean> {
  if (started || playerInUse()) return false;
  started = true;
  try {
    const lib = await loadAudioLibrary();
    await loadAudioFolder();
    const name = useAudioFolder.getState().files.values().next().value;
    if (!name || playerInUse()) return false;
    const path = await join(await getAudioDir(), name);
    if (playerInUse()) return false;
    return await new Promise<boolean>((resolve) => {
      let sound: InstanceType<typeof lib.Howl> | null = null;
      const finish = (played: boolean) => {
        clearTimeout(limit);
        stopWatching();
        sound?.stop();
        sound?.unload();
        sound = null;
        resolve(played);
      };
      const limit = setTimeout(() => finish(false), WARM_UP_LIMIT_MS);
      // A song started meanwhile: out of its way at once.
      const stopWatching = usePlayerStore.subscribe((s) => {
        if (s.currentSong) finish(false);
      });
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
    });
  } catch {
    return false;
  }
}
