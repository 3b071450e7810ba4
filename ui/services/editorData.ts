// What the service editor reads: the service, its entry rows with their songs
// and the organisation's ministries, all from the local cache; and which of
// its songs have no audio on this computer.
import { useMemo } from "react";
import { cacheChanges, getDb } from "../data/db";
import {
  SELECT_GROUP_COLORS_BY_ORG,
  SELECT_PLAYLIST_BY_ID,
  SELECT_PLAYLIST_SONGS_IN_ORDER,
  SELECT_SONGS_OF_PLAYLIST,
} from "../data/statements";
import { hasAudioFile, loadAudioFolder, refreshAudioFolder, useAudioFolder } from "../media/audioFolder";
import type { EntryRow, LoadedRow, Ministry, ServiceRecord, SongRecord } from "./sections";

export interface EditorData {
  service: ServiceRecord;
  /** Every entry row of the service, also those whose song is not known here. */
  entries: EntryRow[];
  /** The entry rows whose song was found, in `position` order, each with its song. */
  rows: LoadedRow[];
  ministries: Ministry[];
}

/**
 * Reads one service for the editor, or answers null when the cache has no
 * such service. Rows naming a song the cache lacks are left out of `rows`.
 */
export async function readServiceForEditor(serviceId: string, orgId: string | null): Promise<EditorData | null> {
  const db = await getDb();
  // Asked together: each read is a host round trip, and the editor (with its
  // "Tocar tudo") waits for all of them.
  const [[service], entries, songs, ministries] = await Promise.all([
    db.select<ServiceRecord>(SELECT_PLAYLIST_BY_ID, [serviceId]),
    db.select<EntryRow>(SELECT_PLAYLIST_SONGS_IN_ORDER, [serviceId]),
    db.select<SongRecord>(SELECT_SONGS_OF_PLAYLIST, [serviceId]),
    db.select<Ministry>(SELECT_GROUP_COLORS_BY_ORG, [orgId ?? ""]),
  ]);
  if (!service) return null;
  const byId = new Map(songs.map((s) => [s.id, s]));
  const rows = entries.flatMap((e) => {
    const song = byId.get(e.song_id);
    return song ? [{ ...e, song }] : [];
  });
  return { service, entries, rows, ministries };
}

// The service of today's card, read once the card is on screen: the click
// on it then draws the editor, "Tocar tudo" ready, in its first render,
// without waiting for four host round trips. Only a read during which
// nothing was written to the cache, and none since, is used.
interface ReadAhead {
  serviceId: string;
  orgId: string | null;
  /** `cacheChanges()` when the read began. */
  changes: number;
  /** The answer, once it came (undefined before). */
  data?: EditorData | null;
}
let ahead: ReadAhead | null = null;

/** Reads the service for the editor ahead of its visit (once, while the cache stays as it was). */
export function readServiceAhead(serviceId: string, orgId: string | null): void {
  const changes = cacheChanges();
  if (ahead && ahead.serviceId === serviceId && ahead.orgId === orgId && ahead.changes === changes) return;
  const mine: ReadAhead = { serviceId, orgId, changes };
  ahead = mine;
  readServiceForEditor(serviceId, orgId).then(
    (data) => {
      mine.data = data;
    },
    (err: unknown) => {
      if (ahead === mine) ahead = null;
      console.warn("[PlaylistDetail] leitura antecipada falhou:", err);
    },
  );
}

/** The service as read ahead, when that read has answered and the cache is as it was then; else null. */
export function serviceReadAhead(serviceId: string, orgId: string | null): EditorData | null {
  const a = ahead;
  if (!a || a.serviceId !== serviceId || a.orgId !== orgId || a.changes !== cacheChanges()) return null;
  return a.data ?? null;
}

/** The ids among `songIds` whose audio file is not on this computer, by the shared picture of the folder. */
export async function songsWithoutAudio(songIds: readonly string[]): Promise<Set<string>> {
  await loadAudioFolder();
  return new Set(songIds.filter((id) => !hasAudioFile(id)));
}

/**
 * Looks at the audio folder again, once, after a load of the editor: files
 * can also come and go outside the application. Downloads, removals and
 * cancels made here update the shared picture by themselves.
 */
export function recheckAudio(): void {
  refreshAudioFolder().catch((err: unknown) => console.error("[PlaylistDetail] recomputeMissing falhou:", err));
}

/**
 * The songs among `songIds` without audio here, following the shared picture
 * of the audio folder: a download that completes or is cancelled changes the
 * answer at once. Empty until the folder has first been listed, so the
 * banner does not flash up on opening.
 */
export function useSongsWithoutAudio(songIds: readonly string[]): ReadonlySet<string> {
  const files = useAudioFolder((s) => s.files);
  const loaded = useAudioFolder((s) => s.loaded);
  const key = songIds.join(",");
  return useMemo(() => {
    if (!loaded || key === "") return NONE;
    return new Set(key.split(",").filter((id) => !files.has(id)));
  }, [files, loaded, key]);
}

const NONE: ReadonlySet<string> = new Set();
