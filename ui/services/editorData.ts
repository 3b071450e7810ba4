// What the service editor reads: the service, its entry rows with their songs
// and the organisation's ministries, all from the local cache; and which of
// its songs have no audio on this computer.
import { useCallback, useEffect, useRef, useState } from "react";
import { getDb } from "../data/db";
import {
  SELECT_GROUP_COLORS_BY_ORG,
  SELECT_PLAYLIST_BY_ID,
  SELECT_PLAYLIST_SONGS_IN_ORDER,
  selectSongsByIds,
} from "../data/statements";
import { isDownloaded } from "../media/audioStore";
import { useDownloadQueue } from "../media/downloadQueue";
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
  const [service] = await db.select<ServiceRecord>(SELECT_PLAYLIST_BY_ID, [serviceId]);
  if (!service) return null;
  const entries = await db.select<EntryRow>(SELECT_PLAYLIST_SONGS_IN_ORDER, [serviceId]);
  let rows: LoadedRow[] = [];
  if (entries.length > 0) {
    const songs = await db.select<SongRecord>(
      selectSongsByIds(entries.length),
      entries.map((e) => e.song_id),
    );
    const byId = new Map(songs.map((s) => [s.id, s]));
    rows = entries.flatMap((e) => {
      const song = byId.get(e.song_id);
      return song ? [{ ...e, song }] : [];
    });
  }
  const ministries = await db.select<Ministry>(SELECT_GROUP_COLORS_BY_ORG, [orgId ?? ""]);
  return { service, entries, rows, ministries };
}

/** The ids among `songIds` whose audio file is not on this computer. */
export async function songsWithoutAudio(songIds: readonly string[]): Promise<Set<string>> {
  const missing = new Set<string>();
  for (const id of new Set(songIds)) {
    if (!(await isDownloaded(id))) missing.add(id);
  }
  return missing;
}

/**
 * The songs among `songIds` without audio here, looked up again whenever the
 * list or `stamp` changes and whenever a download of any song completes or
 * is cancelled. Lookups can overlap; only the newest one sets the answer. A
 * completed song leaves the set at once: its file is there by then, and the
 * queue drops its entry before a new lookup could answer.
 */
export function useSongsWithoutAudio(songIds: readonly string[], stamp: number): ReadonlySet<string> {
  const [missing, setMissing] = useState<ReadonlySet<string>>(() => new Set());
  const key = songIds.join(",");
  const generation = useRef(0);
  const recompute = useCallback(async (ids: readonly string[]) => {
    const n = ++generation.current;
    try {
      const found = await songsWithoutAudio(ids);
      if (n === generation.current) setMissing(found);
    } catch (err) {
      console.error("[PlaylistDetail] recomputeMissing falhou:", err);
    }
  }, []);

  useEffect(() => {
    const ids = key === "" ? [] : key.split(",");
    void recompute(ids);
    const queue = useDownloadQueue.getState();
    const offCompleted = queue.subscribeCompleted((songId) => {
      setMissing((prev) => {
        if (!prev.has(songId)) return prev;
        const next = new Set(prev);
        next.delete(songId);
        return next;
      });
      void recompute(ids);
    });
    const offCanceled = queue.subscribeCanceled(() => void recompute(ids));
    return () => {
      offCompleted();
      offCanceled();
      // An answer still on its way belongs to a list no longer shown.
      generation.current++;
    };
  }, [key, stamp, recompute]);

  return missing;
}
