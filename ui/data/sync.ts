// One-way pull of an organisation's shared data from the backend into the
// local cache. The main tables are read from the last sync's mark on; the two
// link tables are read whole, because a removed link leaves no trace to read;
// the ids of the main tables tell which rows were deleted elsewhere.
//
// Every write of a run lands in one transaction: a failure, or the process
// ending half-way, leaves the cache exactly as it was before the run.
import type { SupabaseClient } from "@supabase/supabase-js";
import { getDb, getLastSync, lastSyncWrite } from "./db";
import type { Db, SqlStatement, StagedPart } from "./db";
import { runInOrgQueue } from "./orgQueue";
import { processClient } from "./sessionPlace";
import {
  DELETE_GROUP,
  DELETE_PLAYLIST,
  DELETE_PLAYLIST_SONGS,
  DELETE_SONG,
  DELETE_SONG_GROUP,
  INSERT_PLAYLIST_SONG,
  SELECT_GROUP_IDS_BY_ORG,
  SELECT_PLAYLIST_IDS_BY_ORG,
  SELECT_PLAYLIST_SONGS_BY_ORG,
  SELECT_SONG_GROUPS_BY_ORG,
  SELECT_SONG_IDS_BY_ORG,
  UPSERT_GROUP,
  UPSERT_PLAYLIST,
  UPSERT_SONG,
  UPSERT_SONG_GROUP,
} from "./statements";

const NEVER_SYNCED = "1970-01-01T00:00:00Z";

// Rows asked for per request: what a hosted project answers at most.
export const PAGE_ROWS = 1000;
// A read whose pages kept shifting under it is tried this many times.
const PAGE_ATTEMPTS = 3;
// The mark is taken this long before the backend's time, for a change whose
// row was stamped just before that time but committed just after it.
export const CLOCK_MARGIN_MS = 2000;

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

interface IdRow {
  id: string;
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

function errorText(err: unknown): string {
  return err instanceof Error ? `${err.name}: ${err.message}` : String(err);
}

// -- paged reads ------------------------------------------------------------------

interface Answer {
  data: unknown;
  error: { message: string } | null;
  count?: number | null;
}

// One page of a read: rows `from` to `to` (both included) in the read's own
// stable order, with the number of every matching row when `count` is set.
type PageRequest = (from: number, to: number, count: boolean) => PromiseLike<Answer>;

type Page<T> = { rows: T[]; count: number | null } | { error: string };

// A read being built: a table's select, before its filters and order.
type Query = ReturnType<ReturnType<SupabaseClient["from"]>["select"]>;

// A transport failure that escapes the client still becomes a message
// ("TypeError: Failed to fetch").
async function fetchPage<T>(request: PromiseLike<Answer>): Promise<Page<T>> {
  try {
    const { data, error, count } = await request;
    if (error) return { error: error.message };
    return { rows: (data ?? []) as T[], count: count ?? null };
  } catch (err) {
    return { error: errorText(err) };
  }
}

const SHIFTED = "as páginas mudaram durante a leitura";

// Every page after the first starts at the last row of the one before it.
// Rows deleted or added ahead of that row between two requests shift it, and
// the repeated row then differs: the pages no longer fit together and the
// read starts over. As long as that row matches, every row present through
// the whole read is in some page.
async function readPagesOnce<T>(request: PageRequest, keyOf: (row: T) => string): Promise<ReadOutcome<T> | typeof SHIFTED> {
  const first = await fetchPage<T>(request(0, PAGE_ROWS - 1, true));
  if ("error" in first) return { rows: [], error: first.error };
  // The server may answer fewer rows than asked for: its own cap is the page.
  const size = first.rows.length;
  const total = first.count;
  if (size === 0 || (total !== null && size >= total)) return { rows: first.rows, error: null };
  if (size < 2) return { rows: [], error: "o servidor respondeu páginas de uma linha" };

  const pages: T[][] = [first.rows];
  const starts = [0];
  if (total !== null) {
    // The number is known: every further page at once.
    const more: number[] = [];
    for (let end = size - 1; end < total - 1; end += size - 1) more.push(end);
    const answers = await Promise.all(more.map((from) => fetchPage<T>(request(from, from + size - 1, false))));
    for (const [i, answer] of answers.entries()) {
      if ("error" in answer) return { rows: [], error: answer.error };
      pages.push(answer.rows);
      starts.push(more[i]!);
    }
  }
  // Rows added after the count, or no count at all: on while pages come full.
  while (pages[pages.length - 1]!.length === size) {
    const from = starts[starts.length - 1]! + size - 1;
    const answer = await fetchPage<T>(request(from, from + size - 1, false));
    if ("error" in answer) return { rows: [], error: answer.error };
    pages.push(answer.rows);
    starts.push(from);
  }

  const rows = [...first.rows];
  for (let k = 1; k < pages.length; k++) {
    const before = pages[k - 1]!;
    const page = pages[k]!;
    if (page.length === 0 || keyOf(page[0]!) !== keyOf(before[before.length - 1]!)) return SHIFTED;
    for (let i = 1; i < page.length; i++) rows.push(page[i]!);
  }
  return { rows, error: null };
}

/** Reads every page of a read in its stable order; all rows or an error. */
async function readAll<T>(request: PageRequest, keyOf: (row: T) => string): Promise<ReadOutcome<T>> {
  for (let attempt = 1; ; attempt++) {
    const outcome = await readPagesOnce(request, keyOf);
    if (outcome !== SHIFTED) return outcome;
    if (attempt === PAGE_ATTEMPTS) return { rows: [], error: SHIFTED };
  }
}

// -- the backend's clock ------------------------------------------------------------

// "2026-03-01T10:00:00.123456+00:00" (the backend's text form) to milliseconds.
function backendTime(text: unknown): number {
  if (typeof text !== "string") return NaN;
  const m = /^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d(?::?\d\d)?)$/.exec(text.trim());
  if (!m) return NaN;
  const ms = (m[3] ?? "").padEnd(3, "0").slice(0, 3);
  let zone = m[4]!;
  if (zone !== "Z" && zone.length === 3) zone += ":00";
  else if (zone !== "Z" && !zone.includes(":")) zone = zone.slice(0, 3) + ":" + zone.slice(3);
  return Date.parse(`${m[1]}T${m[2]}.${ms}${zone}`);
}

type Clock = { mark: string } | { error: string };

// The mark this run records: the backend's time, a margin earlier. Every
// change the reads miss is stamped after it. The clock may be asked at the
// same time as the reads (`readsSentAt`, on the page's clock): the server
// read its time at the latest when the answer came, and each read's rows at
// the earliest when the reads were sent, so the mark is taken that much
// earlier again and stays before every read.
async function readMark(client: SupabaseClient, readsSentAt?: number): Promise<Clock> {
  try {
    const { data, error } = await client.rpc("server_time");
    if (error) return { error: error.message };
    const at = backendTime(data);
    if (Number.isNaN(at)) return { error: `hora do servidor ilegível: ${JSON.stringify(data)}` };
    const late = readsSentAt === undefined ? 0 : Math.max(0, Math.ceil(performance.now() - readsSentAt));
    return { mark: new Date(at - CLOCK_MARGIN_MS - late).toISOString() };
  } catch (err) {
    return { error: errorText(err) };
  }
}

// -- the cache before the run -------------------------------------------------------

interface LocalState {
  songs: Set<string>;
  groups: Set<string>;
  playlists: Set<string>;
  songGroups: SongGroupRow[];
  entries: PlaylistSongRow[];
}

async function readLocal(db: Db, orgId: string): Promise<LocalState> {
  const ids = async (query: string) => new Set((await db.select<IdRow>(query, [orgId])).map((r) => r.id));
  const [songs, groups, playlists, songGroups, entries] = await Promise.all([
    ids(SELECT_SONG_IDS_BY_ORG),
    ids(SELECT_GROUP_IDS_BY_ORG),
    ids(SELECT_PLAYLIST_IDS_BY_ORG),
    db.select<SongGroupRow>(SELECT_SONG_GROUPS_BY_ORG, [orgId]),
    db.select<PlaylistSongRow>(SELECT_PLAYLIST_SONGS_BY_ORG, [orgId]),
  ]);
  return { songs, groups, playlists, songGroups, entries };
}

// -- what to write ------------------------------------------------------------------

interface Answers {
  songs: SongRow[];
  groups: GroupRow[];
  playlists: PlaylistRow[];
  // Every id of the organisation on the backend; null when the main read
  // itself was whole (a first sync).
  songIds: Set<string> | null;
  groupIds: Set<string> | null;
  playlistIds: Set<string> | null;
  songGroups: SongGroupRow[];
  entries: PlaylistSongRow[];
}

const linkKey = (l: SongGroupRow) => l.song_id + "\u0000" + l.group_id;
const entryKey = (e: PlaylistSongRow) =>
  JSON.stringify([e.section_id, e.song_id, e.position, e.group_id ?? null, e.section_label ?? null]);

function groupByService(rows: PlaylistSongRow[]): Map<string, PlaylistSongRow[]> {
  const out = new Map<string, PlaylistSongRow[]>();
  for (const e of rows) {
    const list = out.get(e.playlist_id);
    if (list) list.push(e);
    else out.set(e.playlist_id, [e]);
  }
  return out;
}

function sameEntries(a: PlaylistSongRow[], b: PlaylistSongRow[]): boolean {
  if (a.length !== b.length) return false;
  const mine = new Set(a.map(entryKey));
  // A repeated row in the answer must still reach the database (and fail there).
  return mine.size === a.length && new Set(b.map(entryKey)).size === b.length && b.every((e) => mine.has(entryKey(e)));
}

// The statements of each step, in the order they run: the removals, the
// rows of each main table, the links, the services' entries, the mark. The
// main tables' rows need nothing but their own read, so each is sent to the
// host as soon as it is in; the links and entries wait for the main tables.

// What the cache holds once the main tables are written, and what left it.
interface Kept {
  removals: SqlStatement[];
  songs: Set<string>;
  groups: Set<string>;
  playlists: Set<string>;
  // Deleted songs and ministries: their links and entries go through the cascades.
  goneNow: Set<string>;
}

function planRemovals(
  local: LocalState,
  main: Pick<Answers, "songs" | "groups" | "playlists" | "songIds" | "groupIds" | "playlistIds">,
): Kept {
  const removals: SqlStatement[] = [];
  // Deleted on the backend: gone from its ids, and not just read either.
  const removed = (held: Set<string>, ids: Set<string> | null, read: { id: string }[]) => {
    const seen = new Set(read.map((r) => r.id));
    return [...held].filter((id) => !seen.has(id) && (ids === null || !ids.has(id)));
  };
  const goneSongs = removed(local.songs, main.songIds, main.songs);
  const goneGroups = removed(local.groups, main.groupIds, main.groups);
  const gonePlaylists = removed(local.playlists, main.playlistIds, main.playlists);
  // Their links and entries go with them through the cascades. Their audio
  // files are left to the start-up sweep of files without a song.
  for (const id of goneSongs) removals.push({ query: DELETE_SONG, values: [id] });
  for (const id of goneGroups) removals.push({ query: DELETE_GROUP, values: [id] });
  for (const id of gonePlaylists) removals.push({ query: DELETE_PLAYLIST, values: [id] });

  const present = (held: Set<string>, gone: string[], read: { id: string }[]) => {
    const ids = new Set(held);
    for (const id of gone) ids.delete(id);
    for (const r of read) ids.add(r.id);
    return ids;
  };
  return {
    removals,
    songs: present(local.songs, goneSongs, main.songs),
    groups: present(local.groups, goneGroups, main.groups),
    playlists: present(local.playlists, gonePlaylists, main.playlists),
    goneNow: new Set([...goneSongs, ...goneGroups]),
  };
}

function songWrites(rows: SongRow[]): SqlStatement[] {
  return rows.map((s) => ({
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
  }));
}

function groupWrites(rows: GroupRow[]): SqlStatement[] {
  return rows.map((g) => ({ query: UPSERT_GROUP, values: [g.id, g.org_id, g.name, g.color_index ?? 0, g.updated_at] }));
}

function playlistWrites(rows: PlaylistRow[]): SqlStatement[] {
  return rows.map((p) => ({
    query: UPSERT_PLAYLIST,
    values: [p.id, p.org_id, p.name, p.scheduled_at ?? null, p.scheduled_end ?? null, p.created_at, p.updated_at],
  }));
}

// Rows that name a song, ministry or service not in the cache are left: the
// backend had them when its links were read, after its main tables. The next
// run reads them again.
interface Writes {
  writes: SqlStatement[];
  left: number;
}

// The links become the backend's: the missing ones are added, the ones it
// no longer has are removed; the rest is left alone.
function linkWrites(answered: SongGroupRow[], local: LocalState, kept: Kept): Writes {
  const out: SqlStatement[] = [];
  const held = new Set(local.songGroups.map(linkKey));
  const wanted = new Set<string>();
  let left = 0;
  for (const l of answered) {
    if (!kept.songs.has(l.song_id) || !kept.groups.has(l.group_id)) {
      left++;
      continue;
    }
    wanted.add(linkKey(l));
    if (!held.has(linkKey(l))) out.push({ query: UPSERT_SONG_GROUP, values: [l.song_id, l.group_id] });
  }
  for (const l of local.songGroups) {
    // A link of a deleted song or ministry leaves with it.
    if (!wanted.has(linkKey(l)) && !kept.goneNow.has(l.song_id) && !kept.goneNow.has(l.group_id)) {
      out.push({ query: DELETE_SONG_GROUP, values: [l.song_id, l.group_id] });
    }
  }
  return { writes: out, left };
}

// Each service's entries become the backend's as a whole, or stay as they
// are when one of them names a row the cache does not have.
function entryWrites(entries: PlaylistSongRow[], local: LocalState, kept: Kept): Writes {
  const out: SqlStatement[] = [];
  const { songs, groups, playlists, goneNow } = kept;
  const heldEntries = groupByService(local.entries);
  const answered = groupByService(entries);
  let left = 0;
  for (const [id, rows] of answered) {
    const usable =
      playlists.has(id) && rows.every((e) => songs.has(e.song_id) && (e.group_id == null || groups.has(e.group_id)));
    if (!usable) {
      left++;
      continue;
    }
    const mine = heldEntries.get(id);
    // A deleted song or ministry changes the held entries through its cascade.
    const touched = mine?.some((e) => goneNow.has(e.song_id) || (e.group_id != null && goneNow.has(e.group_id)));
    if (mine && !touched && sameEntries(mine, rows)) continue;
    if (mine) out.push({ query: DELETE_PLAYLIST_SONGS, values: [id] });
    for (const e of rows) {
      out.push({
        query: INSERT_PLAYLIST_SONG,
        values: [e.playlist_id, e.section_id, e.song_id, e.position, e.group_id ?? null, e.section_label ?? null],
      });
    }
  }
  // A service with no entries left on the backend is emptied here too.
  for (const id of heldEntries.keys()) {
    if (!answered.has(id) && playlists.has(id)) out.push({ query: DELETE_PLAYLIST_SONGS, values: [id] });
  }
  return { writes: out, left };
}

// -- a run ----------------------------------------------------------------------------

const byId = (r: { id: string }) => r.id;
const byLink = (r: SongGroupRow) => linkKey(r);
const byEntry = (r: PlaylistSongRow) => JSON.stringify([r.playlist_id, r.section_id, r.song_id]);

// A run's steps on the page's timeline ("harmonela:sync " + step), for the
// sync benchmark's breakdown.
function markStep(step: string): void {
  // Not every page environment keeps a timeline (tests).
  performance.mark?.(`harmonela:sync ${step}`);
}

// A step of at least this many statements is sent to the host ahead of the
// write (see `Db.stage`), in parts of this many: the host reads the parts on
// several workers at once, so the last step in costs the reading of one part
// rather than of all its rows. A smaller step travels with the write.
const STAGE_FROM = 500;

async function runSync(orgId: string, given: SupabaseClient | undefined): Promise<void> {
  const client = given ?? (await processClient());
  markStep("start");
  const db = await getDb();
  const since = (await getLastSync(orgId)) ?? NEVER_SYNCED;
  const whole = since === NEVER_SYNCED;
  const localState = readLocal(db, orgId);
  // Held until the end, so that a failed run never leaves it unhandled.
  localState.catch(() => undefined);

  // Steps sent ahead; a run that fails before its write forgets them.
  let abandoned = false;
  const staged: Promise<StagedPart | null>[] = [];
  // Whether the run removes anything, staged or not.
  let removes = false;
  const ahead = (writes: SqlStatement[]): Promise<(SqlStatement | StagedPart)[]> => {
    if (writes.some((w) => REMOVALS.has(w.query))) removes = true;
    if (abandoned || writes.length < STAGE_FROM) return Promise.resolve(writes);
    const parts: Promise<(SqlStatement | StagedPart)[]>[] = [];
    for (let i = 0; i < writes.length; i += STAGE_FROM) {
      const slice = writes.slice(i, i + STAGE_FROM);
      const part = db.stage(slice).catch(() => null);
      staged.push(part);
      // Not carried ahead: it travels with the write.
      parts.push(part.then((p) => (p ? [p] : slice)));
    }
    return Promise.all(parts).then((list) => list.flat());
  };
  const abandon = () => {
    abandoned = true;
    void Promise.all(staged).then((parts) => {
      for (const part of parts) if (part) void db.dropStaged(part).catch(() => undefined);
    });
  };

  try {
    // Every read in pages, in an order that no change can reshuffle: by key.
    const paged =
      (table: string, columns: string, narrow: (q: Query) => Query, order: string[]): PageRequest =>
      (from, to, count) => {
        let q = narrow(client.from(table).select(columns, count ? { count: "exact" } : undefined));
        for (const column of order) q = q.order(column);
        return q.range(from, to);
      };
    const changed = (q: Query) => q.eq("org_id", orgId).gte("updated_at", since);
    const ofOrg = (q: Query) => q.eq("org_id", orgId);
    const ids = (table: string): Promise<ReadOutcome<IdRow> | null> =>
      whole ? Promise.resolve(null) : readAll<IdRow>(paged(table, "id", ofOrg, ["id"]), byId);

    // The clock is asked beside the reads, not before them (see readMark).
    const clockRead = readMark(client, performance.now());
    const songsRead = readAll<SongRow>(paged("songs", SONG_COLUMNS, changed, ["id"]), byId);
    const groupsRead = readAll<GroupRow>(paged("groups", GROUP_COLUMNS, changed, ["id"]), byId);
    const playlistsRead = readAll<PlaylistRow>(paged("playlists", PLAYLIST_COLUMNS, changed, ["id"]), byId);
    const songGroupsRead = readAll<SongGroupRow>(
      paged("song_groups", SONG_GROUP_COLUMNS, (q) => q.eq("songs.org_id", orgId), ["song_id", "group_id"]),
      byLink,
    );
    const entriesRead = readAll<PlaylistSongRow>(
      paged("playlist_songs", PLAYLIST_SONG_COLUMNS, (q) => q.eq("playlists.org_id", orgId), [
        "playlist_id",
        "section_id",
        "song_id",
      ]),
      byEntry,
    );
    const idReads = [ids("songs"), ids("groups"), ids("playlists")] as const;

    // Each step's statements once what it needs is in, sent ahead when large.
    const rowsOf = <T>(read: Promise<ReadOutcome<T>>) => read.then((o) => (o.error === null ? o.rows : null));
    const step = <T>(read: Promise<ReadOutcome<T>>, plan: (rows: T[]) => SqlStatement[]) =>
      rowsOf(read).then((rows) => (rows ? ahead(plan(rows)) : []));
    const songsStep = step(songsRead, songWrites);
    const groupsStep = step(groupsRead, groupWrites);
    const playlistsStep = step(playlistsRead, playlistWrites);
    const idSet = (outcome: ReadOutcome<IdRow> | null) =>
      outcome && outcome.error === null ? new Set(outcome.rows.map(byId)) : null;
    const keptAfterMain = (async (): Promise<Kept | null> => {
      const [songs, groups, playlists, songIds, groupIds, playlistIds] = await Promise.all([
        songsRead,
        groupsRead,
        playlistsRead,
        ...idReads,
      ]);
      if ([songs, groups, playlists, songIds, groupIds, playlistIds].some((o) => o && o.error !== null)) return null;
      const local = await localState.catch(() => null);
      if (!local) return null;
      return planRemovals(local, {
        songs: songs.rows,
        groups: groups.rows,
        playlists: playlists.rows,
        songIds: idSet(songIds),
        groupIds: idSet(groupIds),
        playlistIds: idSet(playlistIds),
      });
    })();
    const linked = async <T>(read: Promise<ReadOutcome<T>>, plan: (rows: T[], local: LocalState, kept: Kept) => Writes) => {
      const [rows, kept] = await Promise.all([rowsOf(read), keptAfterMain]);
      if (!rows || !kept) return { writes: [], left: 0 };
      const planned = plan(rows, await localState, kept);
      return { writes: await ahead(planned.writes), left: planned.left };
    };
    const linksStep = linked(songGroupsRead, linkWrites);
    const entriesStep = linked(entriesRead, entryWrites);

    const clock = await clockRead;
    if ("error" in clock) throw new Error(`sync server_time failed: ${clock.error}`);
    markStep("clock");

    // A table's id read counts as part of its read.
    const [songs, groups, playlists, songGroups, entries, songIds, groupIds, playlistIds] = await Promise.all([
      songsRead,
      groupsRead,
      playlistsRead,
      songGroupsRead,
      entriesRead,
      ...idReads,
    ]);
    const answers: [string, (ReadOutcome<unknown> | null)[]][] = [
      ["songs", [songs, songIds]],
      ["groups", [groups, groupIds]],
      ["playlists", [playlists, playlistIds]],
      ["song_groups", [songGroups]],
      ["playlist_songs", [entries]],
    ];
    for (const [table, outcomes] of answers) {
      for (const answer of outcomes) {
        if (answer && answer.error !== null) throw new Error(`sync ${table} failed: ${answer.error}`);
      }
    }
    markStep("read");

    const kept = await keptAfterMain;
    // Every read is whole: only the cache's own read can have failed.
    if (!kept) {
      await localState;
      throw new Error("sync: local state unavailable");
    }
    const [songWritten, groupWritten, playlistWritten, links, services] = await Promise.all([
      songsStep,
      groupsStep,
      playlistsStep,
      linksStep,
      entriesStep,
    ]);
    const writes = [
      ...kept.removals,
      ...songWritten,
      ...groupWritten,
      ...playlistWritten,
      ...links.writes,
      ...services.writes,
      lastSyncWrite(orgId, clock.mark),
    ];
    markStep("planned");
    if (links.left > 0 || services.left > 0) {
      console.warn(
        `[syncOrg] deixados para a próxima sincronização (música, ministério ou culto ainda fora do cache): ` +
          `${links.left} vínculo(s) de ministério, ${services.left} culto(s)`,
      );
    }
    // A refused session ends in the middle of a run: the reads after it go out
    // as a stranger, whom the backend answers with no rows, and that would read
    // as the organisation having deleted everything. So a run that removes
    // anything first asks the backend again whether it is still talking to a
    // member (its clock is answered to members only).
    if (removes || kept.removals.length > 0) {
      const still = await readMark(client);
      if ("error" in still) throw new Error(`sync session check failed: ${still.error}`);
    }
    await db.executeAtomically(writes);
    markStep("written");
  } catch (err) {
    abandon();
    throw err;
  }
}

const REMOVALS = new Set([DELETE_SONG, DELETE_GROUP, DELETE_PLAYLIST, DELETE_SONG_GROUP, DELETE_PLAYLIST_SONGS]);

/**
 * Copies the organisation's songs, ministries and services changed since its
 * last sync, all of its link rows, and the deletions made elsewhere into the
 * local cache, all in one transaction. Runs in the organisation's queue: a
 * call made while another run (or a local deletion) for the same
 * organisation is under way starts after it ends. The backend client is the
 * process-wide one unless another is given.
 */
export function syncOrg(orgId: string, client?: SupabaseClient): Promise<void> {
  return runInOrgQueue(orgId, () => runSync(orgId, client)).then(() => tellSyncCompleted(orgId));
}

const syncCompleted = new Set<(orgId: string) => void>();

/**
 * Tells `listener` the organisation's id after each sync that succeeded (the
 * cache now holds what the backend had); answers the unsubscribe.
 */
export function subscribeSyncCompleted(listener: (orgId: string) => void): () => void {
  syncCompleted.add(listener);
  return () => void syncCompleted.delete(listener);
}

function tellSyncCompleted(orgId: string): void {
  for (const listener of [...syncCompleted]) {
    try {
      listener(orgId);
    } catch (err) {
      console.error("[syncOrg] ouvinte de conclusão falhou:", err);
    }
  }
}
