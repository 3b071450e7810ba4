// One shared picture of the audio folder: which songs have their audio file.
// A list of thousands of songs cannot list the folder once per row (every
// listing is several host calls and its answer grows with the folder), so
// screens read this snapshot instead. It is listed once when first needed and
// again whenever the folder changes through this application: a download
// writes its file, a file is deleted or a download cancelled, the orphan
// sweep removed files. A change is applied at once for the song it names and
// then confirmed by a fresh listing.
import { useEffect } from "react";
import { create } from "zustand";
import { listAudioFiles, subscribeAudioChanges } from "./audioStore";
import type { AudioChange } from "./audioStore";
import { useDownloadQueue } from "./downloadQueue";

export interface AudioFolderState {
  /** Song id → the name of its audio file in the folder. */
  files: ReadonlyMap<string, string>;
  /** False until the first listing answered (or failed). */
  loaded: boolean;
}

export const useAudioFolder = create<AudioFolderState>()(() => ({ files: new Map(), loaded: false }));

// Listings answer in the order they finish; only the newest one asked may
// replace the picture, so an older listing (taken before a deletion) cannot
// bring a removed file back.
let generation = 0;
let firstLoad: Promise<void> | null = null;
let newest: Promise<void> = Promise.resolve();
let pending = 0;
let listings = 0;

/** How many folder listings the snapshot has made; benchmarks read it. */
export function audioFolderListings(): number {
  return listings;
}

/**
 * Lists the folder afresh. Resolves once the picture is at least as new as
 * this listing (an overtaken listing waits for the one that overtook it). A
 * failed listing keeps the picture it had.
 */
export function refreshAudioFolder(): Promise<void> {
  const mine = ++generation;
  listings++;
  pending++;
  const run = (async () => {
    let files: Map<string, string> | null = null;
    try {
      files = await listAudioFiles();
    } catch (err) {
      console.warn("[audioFolder] não foi possível listar a pasta de áudio:", err);
    } finally {
      pending--;
    }
    if (mine === generation) {
      useAudioFolder.setState(files ? { files, loaded: true } : { loaded: true });
      return;
    }
    await newest;
  })();
  newest = run;
  return run;
}

/** Lists the folder the first time it is asked; later calls share that listing. */
export function loadAudioFolder(): Promise<void> {
  firstLoad ??= refreshAudioFolder();
  return firstLoad;
}

function withSong(songId: string, present: boolean): void {
  const files = new Map(useAudioFolder.getState().files);
  if (present) {
    // The name is not known yet; the listing that follows fills it in.
    if (!files.has(songId)) files.set(songId, "");
  } else {
    files.delete(songId);
  }
  useAudioFolder.setState({ files });
}

function onChange(change: AudioChange): void {
  if (change.kind === "written") withSong(change.songId, true);
  else if (change.kind === "removed") withSong(change.songId, false);
  // Any listing in flight was taken before the change; this one replaces it.
  void refreshAudioFolder();
}

subscribeAudioChanges(onChange);
// A cancelled download's files are removed by the queue a moment later (and
// that removal reports itself); the song stops counting as downloaded at
// once; a listing taken before now is overtaken by a new one, so it cannot
// bring the file back.
useDownloadQueue.getState().subscribeCanceled((songId) => {
  withSong(songId, false);
  if (pending > 0) void refreshAudioFolder();
});

/** Whether the snapshot holds an audio file for the song, now. */
export function hasAudioFile(songId: string): boolean {
  return useAudioFolder.getState().files.has(songId);
}

/**
 * Whether the song has its audio file, re-rendering only when that answer
 * changes; null while it is not known (the first listing has not answered
 * and nothing said the file was written). The first use anywhere starts the
 * first listing.
 */
export function useHasAudioFile(songId: string): boolean | null {
  useEffect(() => {
    void loadAudioFolder();
  }, []);
  return useAudioFolder((s) => (s.files.has(songId) ? true : s.loaded ? false : null));
}
