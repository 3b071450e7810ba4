import { getAudioPath, isDownloaded } from "../media/audioStore";
import { holdLoudnessWork, loudnessOf, subscribeLoudnessStale, type Loudness } from "../media/loudness";
import {
  loadAndPlay,
  pauseAudio,
  replayCurrent,
  resumeAudio,
  seekAudio,
  setAudioVolume,
  setSongGain,
} from "./audioEngine";
import { useControlsStore } from "./controlsStore";
import { useEvenLoudness } from "./evenLoudness";
import { dbToFactor, songGainDb } from "./gain";
import { usePlayedStore } from "./playedStore";
import { usePlayerStore } from "./playerStore";
import { placeOf } from "./queue";
import type { PlaybackContext, PlayerSong } from "./types";

// The transport operations every view, the media keys and the system's
// now-playing controls share. Each reads the stores afresh when it runs.
//
// Finding a song's file takes host calls, which answer in the order they
// finish, not the order they were asked: two quick presses of "next" could
// otherwise load song N+1 after N+2. Every load takes a number and only the
// newest one may start its sound.

let loadNumber = 0;
// The song whose sound is loaded and its place in the queue, so that a step
// that finds nothing to play can show it again instead of a song that never
// sounded. The place matters when the queue holds the song twice.
let loaded: { songId: string; place: number | null } | null = null;

function takeLoadNumber(): number {
  return ++loadNumber;
}

function isNewest(n: number): boolean {
  return n === loadNumber;
}

// A pause pressed while a load is still finding its file (a media key right
// after "previous", say) holds for that load: the song it finds is loaded
// silent instead of starting after the member asked for quiet. Any later
// play or load clears it.
let pausedLoad = 0;

function pauseNow(): void {
  pausedLoad = loadNumber;
  pauseAudio();
  usePlayerStore.getState().pause();
}

function resumeNow(): void {
  pausedLoad = 0;
  resumeAudio();
  usePlayerStore.getState().resume();
}

/** After load `n` put its sound in place: playing, unless a pause came while it looked for the file. */
function settleLoad(n: number): void {
  if (pausedLoad === n) pauseNow();
  else usePlayerStore.getState().resume();
}

// The loaded song's measurement, kept so that turning the common-level
// switch changes the song playing at once.
let loadedLoudness: Loudness | null = null;
// The gain of the song playing, in dB (test builds report it).
let loadedGainDb = 0;

function gainDbNow(): number {
  return songGainDb(loadedLoudness, useEvenLoudness.getState().enabled);
}

function regain(): void {
  loadedGainDb = gainDbNow();
  setSongGain(dbToFactor(loadedGainDb));
}

useEvenLoudness.subscribe((now, before) => {
  if (now.enabled !== before.enabled && loaded) regain();
});

// The song playing was measured from another file (replaced outside the
// application): it goes on at its own level.
subscribeLoudnessStale((songId) => {
  if (loaded?.songId !== songId || !loadedLoudness) return;
  loadedLoudness = null;
  regain();
});

/** The gain in dB of the song loaded now (0 at its own level). */
export function loadedSongGainDb(): number {
  return loadedGainDb;
}

function load(song: PlayerSong, path: string, place: number | null, loudness: Loudness | null): void {
  loadedLoudness = loudness;
  loadedGainDb = gainDbNow();
  loadAndPlay(path, {
    onEnd: () => void handleSongEnd(),
    volume: usePlayerStore.getState().volume,
    gain: dbToFactor(loadedGainDb),
  });
  loaded = { songId: song.id, place };
}

// Songs being started keep the loudness measuring away until they have
// settled in: the start of a song is what the member hears first.
const SETTLE_MS = 3_000;
let starting = 0;
let settledAt = -Infinity;
holdLoudnessWork(() => starting > 0 || performance.now() - settledAt < SETTLE_MS);

async function whileStarting<T>(work: () => Promise<T>): Promise<T> {
  starting++;
  try {
    return await work();
  } finally {
    starting--;
    settledAt = performance.now();
  }
}

/**
 * Resolves once the tasks queued before it have run. A media element's load
 * queues its first steps, where the web view makes the media pipeline; the
 * store change that shows the new song re-renders every view, and the
 * expanded player with its queue takes tens of milliseconds to paint. Shown
 * first, the song would wait for that paint before its pipeline was even
 * made; shown after, the pipeline gets ready while the view paints.
 */
function afterQueuedTasks(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export type StartOutcome = "started" | "overtaken" | "failed";

/**
 * Plays a downloaded song, alone or as part of a service's queue. Callers
 * check that the song is downloaded first; one that found its file while
 * checking hands it over (`found`), so it is not looked for twice. A failure
 * leaves the player paused.
 */
export function startPlayback(song: PlayerSong, context?: Partial<PlaybackContext>, found?: string): Promise<StartOutcome> {
  return whileStarting(() => start(song, context, found));
}

async function start(song: PlayerSong, context?: Partial<PlaybackContext>, found?: string): Promise<StartOutcome> {
  const n = takeLoadNumber();
  try {
    const path = found ?? (await getAudioPath(song.id));
    if (!isNewest(n)) return "overtaken";
    const loudness = await loudnessOf(song.id, path);
    if (!isNewest(n)) return "overtaken";
    load(song, path, context?.position ?? null, loudness);
    await afterQueuedTasks();
    // A start or a step that came meanwhile has the views.
    if (!isNewest(n)) return "overtaken";
    usePlayerStore.getState().play(song, context);
    settleLoad(n);
    return "started";
  } catch (err) {
    console.error("[player] startPlayback falhou:", err);
    if (isNewest(n)) usePlayerStore.getState().pause();
    return "failed";
  }
}

/** Does nothing while no song is current: there is nothing to play or pause. */
export function togglePlayPause(): void {
  const store = usePlayerStore.getState();
  if (!store.currentSong) return;
  if (store.isPlaying) pauseNow();
  else resumeNow();
}

type Direction = "next" | "previous";

function stepQueue(direction: Direction): PlayerSong | null {
  const store = usePlayerStore.getState();
  return direction === "next" ? store.nextInPlaylist() : store.previousInPlaylist();
}

/** Shows the loaded song again and stops: nothing further that way can be played. */
function stopOnLoadedSong(): void {
  const store = usePlayerStore.getState();
  const place = placeOf(store.playlistSongs, loaded?.songId ?? null, loaded?.place ?? null);
  if (place !== null) store.moveTo(place);
  pauseAudio();
  store.pause();
}

/**
 * Moves through the queue to the nearest song in that direction that has a
 * file and plays it. Songs without a file are passed over, so the song shown
 * is always the one sounding; when none is left that way the player stops on
 * the song it had loaded. `atEnd`: the queue has no song that way at all
 * (nothing moved).
 */
function playStep(direction: Direction, atEnd: () => void): Promise<void> {
  return whileStarting(() => step(direction, atEnd));
}

async function step(direction: Direction, atEnd: () => void): Promise<void> {
  let song = stepQueue(direction);
  if (!song) {
    atEnd();
    return;
  }
  const n = takeLoadNumber();
  try {
    for (;;) {
      const present = await isDownloaded(song.id);
      if (!isNewest(n)) return;
      if (present) break;
      const further: PlayerSong | null = stepQueue(direction);
      if (!further) {
        stopOnLoadedSong();
        return;
      }
      song = further;
    }
    const path = await getAudioPath(song.id);
    if (!isNewest(n)) return;
    const loudness = await loudnessOf(song.id, path);
    if (!isNewest(n)) return;
    load(song, path, usePlayerStore.getState().playlistPosition, loudness);
    settleLoad(n);
  } catch (err) {
    console.error("[player] troca de música falhou:", err);
    if (isNewest(n)) usePlayerStore.getState().pause();
  }
}

export function playNext(): Promise<void> {
  return playStep("next", () => {});
}

export function playPrevious(): Promise<void> {
  return playStep("previous", () => {});
}

/** Called by the audio engine when the loaded sound reaches its end. */
export async function handleSongEnd(): Promise<void> {
  const { currentSong, currentPlaylist } = usePlayerStore.getState();
  if (currentSong && currentPlaylist) usePlayedStore.getState().markPlayed(currentPlaylist.id, currentSong.id);

  const { repeatMode, autoplay } = useControlsStore.getState();
  if (repeatMode === "one") {
    replayCurrent();
    useControlsStore.setState({ position: 0 });
    return;
  }
  if (autoplay) {
    await playStep("next", () => usePlayerStore.getState().pause());
    return;
  }
  // The song stays current, at its end; playing it again starts it over.
  usePlayerStore.getState().pause();
}

export function seekTo(seconds: number): void {
  seekAudio(seconds);
  useControlsStore.setState({ position: seconds });
}

function setVolumeEverywhere(volume: number): void {
  setAudioVolume(volume);
  usePlayerStore.getState().setVolume(volume);
}

export function toggleMute(): void {
  const controls = useControlsStore.getState();
  if (controls.muted) {
    useControlsStore.setState({ muted: false });
    setVolumeEverywhere(controls.rememberedVolume);
    return;
  }
  const volume = usePlayerStore.getState().volume;
  useControlsStore.setState({ muted: true, rememberedVolume: volume !== 0 ? volume : controls.rememberedVolume });
  setVolumeEverywhere(0);
}

export function changeVolume(volume: number): void {
  setVolumeEverywhere(volume);
  if (volume === 0) useControlsStore.setState({ muted: true });
  else if (useControlsStore.getState().muted) useControlsStore.setState({ muted: false, rememberedVolume: volume });
}

export function toggleRepeat(): void {
  useControlsStore.setState((s) => ({ repeatMode: s.repeatMode === "one" ? "none" : "one" }));
}

export function toggleAutoplay(): void {
  useControlsStore.setState((s) => ({ autoplay: !s.autoplay }));
}

/** The now-playing "play" action: plays what is loaded. */
export function resumePlayback(): void {
  if (usePlayerStore.getState().currentSong) resumeNow();
}

/** The now-playing "pause" action. */
export function pausePlayback(): void {
  if (usePlayerStore.getState().currentSong) pauseNow();
}
