// The data of the services list: the organisation's services with the songs of
// each, read in two statements whatever the number of services, and the split
// into today's, upcoming and past ones.
import { getDb } from "../data/db";
import { SELECT_PLAYLISTS_BY_ORG, SELECT_PLAYLIST_SONG_IDS_BY_ORG } from "../data/statements";
import { classifyService, toMillis } from "./schedule";
import type { Now } from "./schedule";

/** A `playlists` row as the list reads it. */
export interface ServiceRow {
  id: string;
  org_id: string;
  name: string;
  scheduled_at: string;
  scheduled_end: string;
  created_at?: string;
  updated_at?: string;
}

export interface ServiceListData {
  /** Ascending by start. */
  services: ServiceRow[];
  /** Service id → the song id of each of its entries (a song in two sections twice). */
  songsByService: ReadonlyMap<string, readonly string[]>;
}

export interface ServiceEntry extends ServiceRow {
  total: number;
  downloaded: number;
}

interface EntryRow {
  playlist_id: string;
  song_id: string;
}

/** Whether a read row has what the lists need to place it. */
export function isServiceRow(row: Partial<ServiceRow>): row is ServiceRow {
  return typeof row.id === "string" && typeof row.scheduled_at === "string" && typeof row.scheduled_end === "string";
}

/**
 * Reads the organisation's services and all their entries: two statements,
 * not one per service. Rows without a schedule cannot be placed and are left
 * out. The order is by instant, not by the stored text, since the backend
 * may write an offset where the interface writes "Z".
 */
export async function readServiceList(orgId: string | null): Promise<ServiceListData> {
  const db = await getDb();
  const [rows, entries] = await Promise.all([
    db.select<Partial<ServiceRow>>(SELECT_PLAYLISTS_BY_ORG, [orgId ?? ""]),
    db.select<EntryRow>(SELECT_PLAYLIST_SONG_IDS_BY_ORG, [orgId ?? ""]),
  ]);
  const services = rows
    .filter(isServiceRow)
    .map((row, index) => ({ row, index, at: toMillis(row.scheduled_at) }))
    .sort((a, b) => a.at - b.at || a.index - b.index)
    .map(({ row }) => row);
  const songsByService = new Map<string, string[]>();
  for (const entry of entries) {
    const list = songsByService.get(entry.playlist_id);
    if (list) list.push(entry.song_id);
    else songsByService.set(entry.playlist_id, [entry.song_id]);
  }
  return { services, songsByService };
}

/** Each service with its number of entries and how many of them have their audio here. */
export function withCounts(data: ServiceListData, hasAudio: (songId: string) => boolean): ServiceEntry[] {
  return data.services.map((service) => {
    const songs = data.songsByService.get(service.id) ?? [];
    let downloaded = 0;
    for (const songId of songs) if (hasAudio(songId)) downloaded++;
    return { ...service, total: songs.length, downloaded };
  });
}

/** Splits services (ascending by start) into today's, upcoming and past ones, the past most recent first. */
export function groupServices<T extends ServiceRow>(services: readonly T[], now?: Now): { today: T[]; upcoming: T[]; past: T[] } {
  const at = now ?? Date.now();
  const today: T[] = [];
  const upcoming: T[] = [];
  const past: T[] = [];
  for (const service of services) {
    const kind = classifyService(service.scheduled_at, service.scheduled_end, at);
    (kind === "today" ? today : kind === "upcoming" ? upcoming : past).push(service);
  }
  past.reverse();
  return { today, upcoming, past };
}
