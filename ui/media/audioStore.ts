// The audio files of downloaded songs: "<songId>.<ext>" in the folder "audio"
// of the local data directory. A song is downloaded exactly when such a file
// exists; nothing else records it, so every question lists the folder afresh.
import { exists, mkdir, readDir, remove, rename } from "../host/fs";
import { join, resolveDirectory } from "../host/path";

// Song ids are made by the backend as UUIDs. Only an id of that shape is ever
// put into a file path: anything else (a "..", a separator, a glob) could
// name a file outside the song's own, so such a song counts as not downloaded.
const SONG_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// The sweep's own test of a file stem: any 36 hex digits and dashes.
const UUID_LIKE_STEM = /^[0-9a-fA-F-]{36}$/;

export function isSongIdSafe(songId: string): boolean {
  return SONG_ID.test(songId);
}

/** The audio folder's path; it may not exist yet. */
export async function getAudioDir(): Promise<string> {
  return join(await resolveDirectory("AppLocalData"), "audio");
}

// "<id>.m4a" is the audio; "<id>.m4a.part" and other names with a second dot
// are the downloader's working files.
function isAudioName(name: string, songId: string): boolean {
  const prefix = songId + ".";
  return name.startsWith(prefix) && !name.slice(prefix.length).includes(".");
}

/** What changed in the audio folder, for the shared snapshot of it. */
export type AudioChange = { kind: "written"; songId: string } | { kind: "removed"; songId: string } | { kind: "swept" };

type AudioChangeListener = (change: AudioChange) => void;
const changeListeners = new Set<AudioChangeListener>();

/** Tells `listener` of every change this module (or a download) makes to the folder. */
export function subscribeAudioChanges(listener: AudioChangeListener): () => void {
  changeListeners.add(listener);
  return () => void changeListeners.delete(listener);
}

/** Reports a change; listeners' failures never reach the file operation that caused it. */
export function reportAudioChange(change: AudioChange): void {
  for (const listener of [...changeListeners]) {
    try {
      listener(change);
    } catch (err) {
      console.error("[audioStore] ouvinte falhou:", err);
    }
  }
}

/**
 * One listing of the audio folder: every song id that has an audio file,
 * with that file's name (the first in listing order when several match).
 * Empty when the folder does not exist; a failed listing rejects, so that a
 * caller holding an older listing can keep it.
 */
export async function listAudioFiles(): Promise<Map<string, string>> {
  const dir = await getAudioDir();
  const found = new Map<string, string>();
  if (!(await exists(dir))) return found;
  for (const entry of await readDir(dir)) {
    const name = entry.name;
    if (!name) continue;
    const dot = name.indexOf(".");
    if (dot <= 0 || name.indexOf(".", dot + 1) >= 0) continue;
    const stem = name.slice(0, dot);
    if (isSongIdSafe(stem) && !found.has(stem)) found.set(stem, name);
  }
  return found;
}

/** The song's audio file, or null when there is none or it cannot be told. */
export async function findAudioFile(songId: string): Promise<string | null> {
  if (!isSongIdSafe(songId)) return null;
  let dir: string;
  try {
    dir = await getAudioDir();
  } catch {
    return null;
  }
  return findAudioFileIn(dir, songId);
}

/**
 * `findAudioFile` in the audio folder the caller resolved already: a
 * download's end looks its file up in the folder it wrote to, without asking
 * the host for the folder again.
 */
export async function findAudioFileIn(dir: string, songId: string): Promise<string | null> {
  if (!isSongIdSafe(songId)) return null;
  try {
    // A folder not made yet fails the listing, which answers null like any
    // failure: no separate question first.
    for (const entry of await readDir(dir)) {
      if (entry.name && isAudioName(entry.name, songId)) return await join(dir, entry.name);
    }
    return null;
  } catch {
    return null;
  }
}

/** The song's audio file, or where an mp3 of it would be. */
export async function getAudioPath(songId: string): Promise<string> {
  if (!isSongIdSafe(songId)) throw new Error(`id de música inválido: ${songId}`);
  const found = await findAudioFile(songId);
  if (found) return found;
  return join(await getAudioDir(), `${songId}.mp3`);
}

export async function isDownloaded(songId: string): Promise<boolean> {
  return (await findAudioFile(songId)) !== null;
}

/** Removes the song's audio file when there is one; a failed removal rejects. */
export async function deleteSongFile(songId: string): Promise<void> {
  const path = await findAudioFile(songId);
  if (!path) return;
  await remove(path);
  reportAudioChange({ kind: "removed", songId });
}

// A download writes into a folder of its own, "<songId>.job.<run>-<n>" in the
// audio folder, never beside the song's file: a failed, cancelled or
// timed-out job then removes only what it wrote, and a song that was
// complete before it stays. The second dot makes the folder a working entry,
// never taken for audio, and the orphan sweep removes it with its song.
const RUN = Math.random().toString(36).slice(2, 10);
let jobCount = 0;

function jobPrefix(songId: string): string {
  return `${songId}.job.`;
}

/**
 * Makes a new job folder for the song in `audioDir` (which must exist) and
 * answers its path. Job folders of the song left by an earlier run of the
 * application (closed while downloading) go first; this run's are its own
 * jobs' and are left to them.
 */
export async function makeJobDir(audioDir: string, songId: string): Promise<string> {
  if (!isSongIdSafe(songId)) throw new Error(`id de música inválido: ${songId}`);
  const prefix = jobPrefix(songId);
  for (const entry of await readDir(audioDir)) {
    if (entry.name?.startsWith(prefix) && !entry.name.startsWith(`${prefix}${RUN}-`))
      await discardJobDir(await join(audioDir, entry.name));
  }
  const jobDir = await join(audioDir, `${prefix}${RUN}-${++jobCount}`);
  await mkdir(jobDir);
  return jobDir;
}

/** Removes a job folder and whatever the tool left in it. Never fails. */
export async function discardJobDir(jobDir: string): Promise<void> {
  try {
    if (await exists(jobDir)) await remove(jobDir, { recursive: true });
  } catch (err) {
    console.warn("[downloadJob] não foi possível remover a pasta do download:", jobDir, err);
  }
}

/**
 * Moves the audio a job completed into place as the song's file, replacing
 * the song's earlier file whatever its extension, and removes the job
 * folder. Answers the song's file, or null when the job left no audio (the
 * song's earlier file, if any, then stays as it was).
 */
export async function placeJobFile(audioDir: string, jobDir: string, songId: string): Promise<string | null> {
  const written = await findAudioFileIn(jobDir, songId);
  if (!written) {
    await discardJobDir(jobDir);
    return null;
  }
  const name = written.slice(written.lastIndexOf(songId));
  const target = await join(audioDir, name);
  // One rename: the player never meets a half-written file, and a file of
  // the same name is replaced in the same step.
  await rename(written, target);
  for (const entry of await readDir(audioDir)) {
    if (entry.name && entry.name !== name && isAudioName(entry.name, songId)) {
      try {
        await remove(await join(audioDir, entry.name));
      } catch (err) {
        console.warn("[downloadJob] não foi possível remover o arquivo anterior:", entry.name, err);
      }
    }
  }
  await discardJobDir(jobDir);
  reportAudioChange({ kind: "written", songId });
  return target;
}

/**
 * Removes the files of songs that are no longer known (audio and working
 * files alike, as the stem is cut at the first dot) and answers how many went.
 * Files whose stem is not UUID-shaped are never touched. Never fails.
 */
export async function cleanupOrphanedAudio(knownSongIds: Iterable<string>): Promise<number> {
  const known = new Set(knownSongIds);
  let removed = 0;
  try {
    const dir = await getAudioDir();
    if (!(await exists(dir))) return 0;
    for (const entry of await readDir(dir)) {
      const name = entry.name;
      if (!name) continue;
      const dot = name.indexOf(".");
      if (dot <= 0) continue;
      const stem = name.slice(0, dot);
      if (!UUID_LIKE_STEM.test(stem) || known.has(stem)) continue;
      try {
        // A deleted song's job folder goes with it, whatever it holds.
        await remove(await join(dir, name), { recursive: entry.isDirectory });
        removed++;
      } catch (err) {
        console.warn("[cleanupOrphanedAudio] não foi possível remover", name, err);
      }
    }
  } catch (err) {
    console.warn("[cleanupOrphanedAudio] erro varrendo diretório:", err);
  }
  if (removed > 0) reportAudioChange({ kind: "swept" });
  return removed;
}

const DEVICE_NAME = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/i;

/** A title made safe as an export file name (without extension). */
export function sanitizeFileName(title: string, fallback: string): string {
  const name = title
    .replace(/[/\\:*?"<>|]/g, "_")
    .replace(/[. ]{1,256}$/, "")
    .trim();
  if (name === "") return fallback;
  return DEVICE_NAME.test(name) ? "_" + name : name;
}
