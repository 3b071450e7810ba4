// The loudness of each downloaded song, measured once on this computer with
// ffmpeg's EBU R128 analysis (integrated loudness and true peak) and kept in
// the local database beside the file it was measured from (size and
// modification time): a new file of the song is measured again. The player
// reads it to play every song at one level; it never leaves this computer.
//
// Measuring is background work, one song at a time: a song is measured
// after its download lands, and songs already on disk are looked at once the
// start is over. It waits while anything more urgent runs (the start, a song
// starting, an mp3 export: the holds below). ffmpeg is made ready when the
// first song needs it; without it (offline on a computer that never had it)
// songs simply play at their own level and the work waits for the network.
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { SELECT_ALL_SONG_LOUDNESS, UPSERT_SONG_LOUDNESS } from "../data/statements";
import { stat } from "../host/fs";
import { execute } from "../host/process";
import { ensureFfmpeg } from "../host/tools";
import { findAudioFile, listAudioFiles, subscribeAudioChanges } from "./audioStore";

export interface Loudness {
  /** Integrated loudness, LUFS. */
  integratedLufs: number;
  /** True peak, dBTP. */
  truePeakDbtp: number;
}

/** What tells one file of a song from another. */
export interface FileStamp {
  size: number;
  mtime: number;
}

interface Measurement extends Loudness, FileStamp {}

interface LoudnessRow {
  song_id: string;
  file_size: number;
  file_mtime_ms: number;
  integrated_lufs: number;
  true_peak_dbtp: number;
}

/** The analysis's command line: it reads the song and writes nothing. */
export function analysisArgs(path: string): string[] {
  return ["-nostdin", "-hide_banner", "-nostats", "-i", path, "-filter:a", "ebur128=peak=true", "-f", "null", "-"];
}

// A digital silence has a true peak of minus infinity, which the database
// (through the bridge's JSON) cannot hold: it is kept as this floor.
const PEAK_FLOOR_DBTP = -200;

function level(text: string): number {
  return /^-inf$/i.test(text) ? -Infinity : Number(text);
}

/**
 * The loudness in ffmpeg's closing summary of the ebur128 filter:
 * "I: -14.2 LUFS" under "Integrated loudness" and "Peak: -0.3 dBFS" under
 * "True peak". The running lines before the summary carry an "I:" too and
 * are ignored. Null when the summary or either figure is missing.
 */
export function parseEbur128Summary(output: string): Loudness | null {
  const summary = output.lastIndexOf("Summary:");
  if (summary < 0) return null;
  const rest = output.slice(summary);
  const integrated = /^\s*I:\s*(-?\d+(?:\.\d+)?|-?inf)\s+LUFS\s*$/im.exec(rest);
  const truePeak = rest.indexOf("True peak:");
  const peak = truePeak < 0 ? null : /^\s*Peak:\s*(-?\d+(?:\.\d+)?|-?inf)\s+dBFS\s*$/im.exec(rest.slice(truePeak));
  if (!integrated || !peak) return null;
  const integratedLufs = level(integrated[1]!);
  const truePeakDbtp = level(peak[1]!);
  if (Number.isNaN(integratedLufs) || Number.isNaN(truePeakDbtp) || !Number.isFinite(integratedLufs)) return null;
  return { integratedLufs, truePeakDbtp: Math.max(truePeakDbtp, PEAK_FLOOR_DBTP) };
}

// -- what is known --------------------------------------------------------------

const known = new Map<string, Measurement>();
let reading: Promise<void> | null = null;

/** The stored measurements, read once per run (a failed read is tried again next time). */
function readKnown(): Promise<void> {
  reading ??= (async () => {
    const db = await getDb();
    const rows = await db.select<LoudnessRow>(SELECT_ALL_SONG_LOUDNESS);
    for (const r of rows) {
      if (!known.has(r.song_id))
        known.set(r.song_id, {
          size: r.file_size,
          mtime: r.file_mtime_ms,
          integratedLufs: r.integrated_lufs,
          truePeakDbtp: r.true_peak_dbtp,
        });
    }
  })().catch((err: unknown) => {
    reading = null;
    throw err;
  });
  return reading;
}

async function stampOf(path: string): Promise<FileStamp> {
  const st = await stat(path);
  return { size: st.size, mtime: st.mtime };
}

function sameFile(a: FileStamp, b: FileStamp): boolean {
  return a.size === b.size && a.mtime === b.mtime;
}

type StaleListener = (songId: string) => void;
const staleListeners = new Set<StaleListener>();

/** Tells `listener` of a song whose answered measurement turned out to be of another file. */
export function subscribeLoudnessStale(listener: StaleListener): () => void {
  staleListeners.add(listener);
  return () => void staleListeners.delete(listener);
}

// Whether the measurement answered is still of the file at `path`; when not,
// it is forgotten, the song is measured again and the listeners are told.
async function confirm(songId: string, path: string, answered: Measurement): Promise<void> {
  let stamp: FileStamp;
  try {
    stamp = await stampOf(path);
  } catch {
    return;
  }
  if (sameFile(answered, stamp) || known.get(songId) !== answered) return;
  known.delete(songId);
  requestMeasurement(songId, { soon: true });
  for (const listener of [...staleListeners]) listener(songId);
}

/**
 * The song's measured loudness, answered without waiting for the disk (a
 * song's start must not wait for it): the file is checked right after, and
 * a measurement of another file is then taken back (`subscribeLoudnessStale`).
 * A download that lands forgets the song's measurement at once. Null when
 * the song has not been measured, which also asks for a measurement soon.
 * Never fails: what cannot be told plays at its own level.
 */
export async function loudnessOf(songId: string, path: string): Promise<Loudness | null> {
  try {
    await readKnown();
  } catch (err) {
    console.warn("[loudness] não foi possível ler a medição:", err);
    return null;
  }
  const m = known.get(songId);
  if (!m) {
    requestMeasurement(songId, { soon: true });
    return null;
  }
  void confirm(songId, path, m);
  return { integratedLufs: m.integratedLufs, truePeakDbtp: m.truePeakDbtp };
}

/** Measures the file at `path` with ffmpeg; null when ffmpeg failed or said nothing usable. */
export async function measureFile(path: string): Promise<Loudness | null> {
  const out = await execute("ffmpeg", analysisArgs(path));
  const found = out.code === 0 ? parseEbur128Summary(out.stderr) : null;
  if (!found) console.warn("[loudness] ffmpeg não mediu", path, out.code, out.stderr.slice(-400));
  return found;
}

// -- the work -------------------------------------------------------------------

/** A reason to wait: while it answers true no measurement starts. */
export type Hold = () => boolean;
const holds = new Set<Hold>();

/** Adds a reason to wait; answers the function that removes it. */
export function holdLoudnessWork(hold: Hold): () => void {
  holds.add(hold);
  return () => void holds.delete(hold);
}

// Songs waiting, in the order they will be measured (a Set keeps order).
const waiting = new Set<string>();
let running = false;
let started = false;
let toolMissing = false;
// How often a held back run looks again.
const HOLD_POLL_MS = 1_000;

/** Puts a song in line; `soon` puts it first (the player has just asked for it). */
export function requestMeasurement(songId: string, { soon = false } = {}): void {
  if (soon && waiting.has(songId)) waiting.delete(songId);
  if (soon && waiting.size > 0) {
    const rest = [...waiting];
    waiting.clear();
    waiting.add(songId);
    for (const id of rest) waiting.add(id);
  } else {
    waiting.add(songId);
  }
  void pump();
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function quiet(): Promise<void> {
  while ([...holds].some((hold) => hold())) await sleep(HOLD_POLL_MS);
}

/** Measures one song when its file is not measured yet; false when ffmpeg is not there. */
async function measureOne(songId: string): Promise<boolean> {
  const path = await findAudioFile(songId);
  if (!path) return true;
  await readKnown();
  const before = await stampOf(path);
  const had = known.get(songId);
  if (had && sameFile(had, before)) return true;
  try {
    await ensureFfmpeg();
  } catch (err) {
    console.warn("[loudness] ffmpeg indisponível; as músicas tocam no próprio volume:", err);
    return false;
  }
  await quiet();
  const found = await measureFile(path);
  if (!found) return true;
  // A file replaced while it was read is measured again from the new one.
  const after = await stampOf(path).catch(() => null);
  if (!after || !sameFile(before, after)) {
    waiting.add(songId);
    return true;
  }
  const db = await getDb();
  await db.execute(UPSERT_SONG_LOUDNESS, [
    songId,
    after.size,
    after.mtime,
    found.integratedLufs,
    found.truePeakDbtp,
    new Date().toISOString(),
  ]);
  known.set(songId, { ...after, ...found });
  return true;
}

async function pump(): Promise<void> {
  if (running || !started || toolMissing) return;
  running = true;
  try {
    for (;;) {
      await quiet();
      const next = waiting.values().next();
      if (next.done) return;
      const songId = next.value;
      waiting.delete(songId);
      let present = true;
      try {
        present = await measureOne(songId);
      } catch (err) {
        console.warn("[loudness] medição falhou:", songId, err);
      }
      if (!present) {
        // Back in line for when the network returns.
        waiting.add(songId);
        toolMissing = true;
        return;
      }
    }
  } finally {
    running = false;
  }
}

/** Every song on disk whose file has no measurement yet, in line. */
async function lookAtDisk(): Promise<void> {
  try {
    const files = await listAudioFiles();
    for (const songId of files.keys()) waiting.add(songId);
    void pump();
  } catch (err) {
    console.warn("[loudness] não foi possível listar as músicas:", err);
  }
}

/** How long after the start nothing is measured. */
export const START_QUIET_MS = 15_000;

/**
 * Starts the background measuring for this run: nothing happens during the
 * first `START_QUIET_MS`; then every song on disk without a measurement is
 * measured, and every song written later (a download) after it lands.
 * Answers the function that stops it.
 */
export function startLoudnessWork(quietMs: number = START_QUIET_MS): () => void {
  const startAt = Date.now();
  const releaseStart = holdLoudnessWork(() => Date.now() - startAt < quietMs);
  const stopChanges = subscribeAudioChanges((change) => {
    if (change.kind !== "written") return;
    // Another file of the song: the old measurement no longer says anything.
    known.delete(change.songId);
    toolMissing = false;
    requestMeasurement(change.songId);
  });
  const stopOnline = useOnlineStore.subscribe((now, before) => {
    if (!now.online || before.online || !toolMissing) return;
    toolMissing = false;
    void pump();
  });
  started = true;
  const first = setTimeout(() => void lookAtDisk(), quietMs);
  return () => {
    started = false;
    clearTimeout(first);
    releaseStart();
    stopChanges();
    stopOnline();
  };
}
