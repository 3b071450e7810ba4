// One-way pull of an organisation's shared data from the backend into the
// local cache. The main tables are read from the last sync on; the two link
// tables are read whole, because a removed link leaves no trace to read.
import type { SupabaseClient } from "@supabase/supabase-js";
import { getDb, getLastSync, setLastSync } from "./db";
import type { Db, SqlStatement } from "./db";
import {
  DELETE_PLAYLIST_SONGS,
  INSERT_PLAYLIST_SONG,
  SELECT_PLAYLIST_SONGS_BY_ORG,
  SELECT_SONG_GROUPS_BY_ORG,
  UPSERT_GROUP,
  UPSERT_PLAYLIST,
  UPSERT_SONG,
  UPSERT_SONG_GROUP,
} from "./statements";

const NEVER_SYNCED = "1970-01-01T00:00:00Z";

const SONG_COLUMNS =
  "id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at";
const GROUP_COLUMNS = "id, org_id, name, color_index, updated_at";
const PLAYLIST_COLUMNS = "id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at";
const SONG_GROUP_COLUMNS = "song_id, group_id, songs!inner(org_id)";
const PLAYLIST_SONG_COLUMNS = "playlist_id, section_id, song_id, position, group_id, section_label, playlists!inner(org_id)";

interface SongRow {
  id: string;
  org_id: string;
  youtube_url: string;
  title: string;
  artist: string;
  thumbnail_url?: string | null;
  duration_seconds?: number | null;
  song_type?: string | null;
  created_at: string;
  updated_at: string;
}

interface GroupRow {
  id: string;
  org_id: string;
  name: string;
  color_index?: number | null;
  updated_at: string;
}

interface PlaylistRow {
  id: string;
  org_id: string;
  name: string;
  scheduled_at?: string | null;
  scheduled_end?: string | null;
  created_at: string;
  updated_at: string;
}

interface SongGroupRow {
  song_id: string;
  group_id: string;
}

interface PlaylistSongRow {
  playlist_id: string;
  section_id: string;
  song_id: string;
  position: number;
  group_id?: string | null;
  section_label?: string | null;
}

interface ReadOutcome<T> {
  rows: T[];
  error: string | null;
}

// A read answers with its rows or an error message; a transport failure that
// escapes the client still becomes a message ("TypeError: Failed to fetch").
async function read<T>(request: PromiseLike<{ data: unknown; error: { message: string } | null }>): Promise<ReadOutcome<T>> {
  try {
    const { data, error } = await request;
    if (error) return { rows: [], error: error.message };
    return { rows: (data ?? []) as T[], error: null };
  } catch (err) {
    const message = err instanceof Error ? `${err.name}: ${err.message}` : String(err);
    return { rows: [], error: message };
  }
}

// The organisation's link rows as the cache holds them before the writes.
interface LocalLinks {
  songGroups: SongGroupRow[];
  entries: PlaylistSongRow[];
}

const NO_LOCAL_LINKS: LocalLinks = { songGroups: [], entries: [] };

// Read while the backend answers are awaited. A failed read only means that
// nothing is known to be in place already: every link is then written.
async function readLocalLinks(db: Db, orgId: string): Promise<LocalLinks> {
  try {
    const [songGroups, entries] = await Promise.all([
      db.select<SongGroupRow>(SELECT_SONG_GROUPS_BY_ORG, [orgId]),
      db.select<PlaylistSongRow>(SELECT_PLAYLIST_SONGS_BY_ORG, [orgId]),
    ]);
    return { songGroups, entries };
  } catch {
    return NO_LOCAL_LINKS;
  }
}

const linkKey = (l: SongGroupRow) => l.song_id + "\u0000" + l.group_id;
const entryKey = (e: PlaylistSongRow) =>
  JSON.stringify([e.section_id, e.song_id, e.position, e.group_id ?? null, e.section_label ?? null]);

// The rows re-applied to the main tables; replacing one of them cascades
// away (or clears) the local links that name it.
interface Reapplied {
  songs: Set<string>;
  groups: Set<string>;
  playlists: Set<string>;
}

// Each service's entries as comparable keys.
function keysByService(rows: PlaylistSongRow[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const e of rows) {
    const keys = out.get(e.playlist_id);
    if (keys) keys.push(entryKey(e));
    else out.set(e.playlist_id, [entryKey(e)]);
  }
  return out;
}

// Services whose local entries already equal the backend's and that no
// re-applied row will touch: deleting and re-inserting them would leave the
// cache exactly as it is.
function unchangedServices(entries: PlaylistSongRow[], local: PlaylistSongRow[], re: Reapplied): Set<string> {
  const touched = new Set(
    local
      .filter((e) => re.songs.has(e.song_id) || (e.group_id != null && re.groups.has(e.group_id)))
      .map((e) => e.playlist_id),
  );
  const held = keysByService(local);
  const same = new Set<string>();
  for (const [id, keys] of keysByService(entries)) {
    const mine = held.get(id);
    if (!mine || touched.has(id) || re.playlists.has(id)) continue;
    const answer = new Set(keys);
    const mineSet = new Set(mine);
    // A repeated row in the answer must still reach the database (and fail there).
    if (answer.size === keys.length && answer.size === mineSet.size && keys.every((k) => mineSet.has(k))) same.add(id);
  }
  return same;
}

function writesFor(
  songs: SongRow[],
  groups: GroupRow[],
  playlists: PlaylistRow[],
  songGroups: SongGroupRow[],
  entries: PlaylistSongRow[],
  local: LocalLinks,
): SqlStatement[] {
  // Order matters twice over: links need their song, ministry and service
  // rows in place, and replacing a row cascades away its links, which the
  // whole link reads then put back.
  const out: SqlStatement[] = [];
  for (const s of songs) {
    out.push({
      query: UPSERT_SONG,
      values: [
        s.id,
        s.org_id,
        s.youtube_url,
        s.title,
        s.artist,
        s.thumbnail_url ?? null,
        s.duration_seconds ?? null,
        s.song_type ?? "normal",
        s.created_at,
        s.updated_at,
      ],
    });
  }
  for (const g of groups) {
    out.push({ query: UPSERT_GROUP, values: [g.id, g.org_id, g.name, g.color_index ?? 0, g.updated_at] });
  }
  for (const p of playlists) {
    out.push({
      query: UPSERT_PLAYLIST,
      values: [p.id, p.org_id, p.name, p.scheduled_at ?? null, p.scheduled_end ?? null, p.created_at, p.updated_at],
    });
  }

  // The link tables are read whole on every run, so most of their rows are
  // usually in the cache already. A statement that would leave the cache as
  // it is is not sent: the result is the same, and an unchanged re-sync
  // writes nothing instead of every link of the organisation.
  const re: Reapplied = {
    songs: new Set(songs.map((s) => s.id)),
    groups: new Set(groups.map((g) => g.id)),
    playlists: new Set(playlists.map((p) => p.id)),
  };
  const heldLinks = new Set(local.songGroups.map(linkKey));
  for (const l of songGroups) {
    const inPlace = heldLinks.has(linkKey(l)) && !re.songs.has(l.song_id) && !re.groups.has(l.group_id);
    if (!inPlace) out.push({ query: UPSERT_SONG_GROUP, values: [l.song_id, l.group_id] });
  }
  const same = unchangedServices(entries, local.entries, re);
  const services = new Set<string>();
  for (const e of entries) if (!same.has(e.playlist_id)) services.add(e.playlist_id);
  for (const id of services) out.push({ query: DELETE_PLAYLIST_SONGS, values: [id] });
  for (const e of entries) {
    if (same.has(e.playlist_id)) continue;
    out.push({
      query: INSERT_PLAYLIST_SONG,
      values: [e.playlist_id, e.section_id, e.song_id, e.position, e.group_id ?? null, e.section_label ?? null],
    });
  }
  return out;
}

// The process-wide client is loaded on first use, so that importing the engine
// (as tests do, with a client of their own) never creates it.
async function defaultClient(): Promise<SupabaseClient> {
  return (await import("./client")).supabase;
}

async function runSync(orgId: string, given: SupabaseClient | undefined): Promise<void> {
  const client = given ?? (await defaultClient());
  const db = await getDb();
  const since = (await getLastSync(orgId)) ?? NEVER_SYNCED;

  const localLinks = readLocalLinks(db, orgId);
  const [songs, groups, playlists, songGroups, entries] = await Promise.all([
    read<SongRow>(client.from("songs").select(SONG_COLUMNS).eq("org_id", orgId).gte("updated_at", since)),
    read<GroupRow>(client.from("groups").select(GROUP_COLUMNS).eq("org_id", orgId).gte("updated_at", since)),
    read<PlaylistRow>(client.from("playlists").select(PLAYLIST_COLUMNS).eq("org_id", orgId).gte("updated_at", since)),
    read<SongGroupRow>(client.from("song_groups").select(SONG_GROUP_COLUMNS).eq("songs.org_id", orgId)),
    read<PlaylistSongRow>(client.from("playlist_songs").select(PLAYLIST_SONG_COLUMNS).eq("playlists.org_id", orgId)),
  ]);

  const answers: [string, ReadOutcome<unknown>][] = [
    ["songs", songs],
    ["groups", groups],
    ["playlists", playlists],
    ["song_groups", songGroups],
    ["playlist_songs", entries],
  ];
  for (const [table, answer] of answers) {
    if (answer.error !== null) throw new Error(`sync ${table} failed: ${answer.error}`);
  }

  const writes = writesFor(songs.rows, groups.rows, playlists.rows, songGroups.rows, entries.rows, await localLinks);
  await db.executeBatch(writes);
  await setLastSync(orgId, new Date().toISOString());
}

// Runs for one organisation go one after another: two overlapping runs would
// interleave their delete-then-insert of the section entries and collide on
// the entries' primary key.
const queues = new Map<string, Promise<void>>();

/**
 * Copies the organisation's songs, ministries and services changed since its
 * last sync, and all of its link rows, into the local cache. A call made while
 * another run for the same organisation is under way starts after it ends.
 * The backend client is the process-wide one unless another is given.
 */
export function syncOrg(orgId: string, client?: SupabaseClient): Promise<void> {
  const before = queues.get(orgId) ?? Promise.resolve();
  const run = before.then(() => runSync(orgId, client));
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  queues.set(orgId, settled);
  void settled.then(() => {
    if (queues.get(orgId) === settled) queues.delete(orgId);
  });
  return run;
}
