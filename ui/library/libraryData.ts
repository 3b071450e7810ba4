// The library as the cache holds it, kept between visits of the screen.
// Reading thousands of songs back from the host and indexing them for the
// search takes far longer than a frame, and the cached library changes only
// in two ways: a sync of the organisation writes it, or a screen changes it
// (and bumps the library counter). What was read is shown again at once
// until one of those happens; after it, the next read replaces it. It is
// dropped when the member signs out or chooses another organisation.
//
// The first read of a visit with nothing on screen comes in two steps: the
// songs of the first screen (a few rows, answered at once), then the whole
// library, whose answer runs to megabytes with thousands of songs and takes
// far longer to arrive and to index than the first screen takes to draw.
import { create } from "zustand";
import { useAuthStore } from "../data/authStore";
import { getDb } from "../data/db";
import {
  COUNT_SONGS_BY_ORG,
  SELECT_GROUP_NAMES_BY_ORG,
  SELECT_NEWEST_SONGS_BY_ORG,
  SELECT_SONG_GROUPS_BY_ORG,
  SELECT_SONG_GROUPS_OF_NEWEST_BY_ORG,
  SELECT_SONGS_BY_ORG_NEWEST,
} from "../data/statements";
import { subscribeSelectedOrg } from "../data/selectedOrg";
import { subscribeSyncCompleted } from "../data/sync";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { indexSongs } from "./listing";
import type { SongIndex } from "./listing";
import type { LibrarySong, MinistryName } from "../data/librarySong";

export interface LibraryData {
  /** In cache order. */
  groups: readonly MinistryName[];
  /** The songs (newest first) and their ministries, made ready for the search. */
  index: SongIndex;
  /** How many songs the organisation has; more than the index holds while only the first screen is read. */
  total: number;
  /** False while the index holds only the newest songs: the first screen's. */
  complete: boolean;
}

/**
 * Songs read for the first screen: more rows than the tallest window shows
 * (with the rows mounted beyond its edges), few enough to answer at once.
 */
export const FIRST_SCREEN_SONGS = 40;

interface Kept {
  orgId: string;
  /** The stamp when the read began: the data is what the cache held at it. */
  stamp: string;
  data: LibraryData;
}

let kept: Kept | null = null;
// The first screen read ahead of the first visit, while another screen is
// shown.
let ahead: Kept | null = null;
// The whole read running now, with the organisation and stamp it began at.
let underWay: { orgId: string; stamp: string; read: Promise<Kept> } | null = null;

// Moves with every event after which a kept library may be wrong: a
// completed sync, a sign-out, another organisation chosen. A read that
// straddles one is not kept.
const useCacheEvents = create<{ count: number }>()(() => ({ count: 0 }));
let watching = false;

function cacheEvent(): void {
  useCacheEvents.setState((s) => ({ count: s.count + 1 }));
}

/** The songs of one church stay in memory only while its member works in it. */
function dropKept(): void {
  kept = null;
  ahead = null;
  cacheEvent();
}

// From the first read on: before it nothing is kept that these could outdate.
function watchCacheEvents(): void {
  if (watching) return;
  watching = true;
  subscribeSyncCompleted(cacheEvent);
  subscribeSelectedOrg(dropKept);
  useAuthStore.subscribe((now, before) => {
    if (before.user && !now.user) dropKept();
  });
}

const stampOf = (seed: number, events: number) => `${seed}:${events}`;

/** Which state of the cached library the screen should show: moves with every library counter bump and every event above. */
export function useLibraryStamp(): string {
  const seed = useLibraryUiStore((s) => s.librarySeed);
  const events = useCacheEvents((s) => s.count);
  return stampOf(seed, events);
}

/** The stamp of the cached library now, as `useLibraryStamp` gives it at the next render. */
export function currentStamp(): string {
  return stampOf(useLibraryUiStore.getState().librarySeed, useCacheEvents.getState().count);
}

/** The last library read for the organisation, with the stamp it is current for; null when none is kept. */
export function keptLibrary(orgId: string): Kept | null {
  return kept && kept.orgId === orgId ? kept : null;
}

/** Drops the kept library (a new session of the screens, in tests). */
export function forgetLibrary(): void {
  kept = null;
  ahead = null;
  underWay = null;
}

function sameRow(a: LibrarySong, b: LibrarySong): boolean {
  for (const key of Object.keys(b) as (keyof LibrarySong)[]) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

function sameList<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/**
 * Gives back the rows of `before` that did not change, so that the cards of
 * unchanged songs are not drawn again after a reload; the whole earlier
 * list (and its search index) when nothing changed at all.
 */
function reuse(before: SongIndex | undefined, songs: LibrarySong[], groupsBySong: Map<string, string[]>): SongIndex {
  if (!before) return indexSongs(songs, groupsBySong);
  const earlier = new Map(before.songs.map((s) => [s.id, s]));
  const rows = songs.map((row) => {
    const old = earlier.get(row.id);
    return old && sameRow(old, row) ? old : row;
  });
  const links = new Map<string, readonly string[]>();
  for (const [id, list] of groupsBySong) {
    const old = before.groupsBySong.get(id);
    links.set(id, old && sameList(old, list) ? old : list);
  }
  const unchanged =
    sameList(rows, before.songs) &&
    links.size === before.groupsBySong.size &&
    [...links].every(([id, list]) => before.groupsBySong.get(id) === list);
  if (unchanged) return before;
  return indexSongs(rows, links);
}

type Link = { song_id: string; group_id: string };

function bySong(links: readonly Link[]): Map<string, string[]> {
  const groupsBySong = new Map<string, string[]>();
  for (const { song_id, group_id } of links) {
    const list = groupsBySong.get(song_id);
    if (list) list.push(group_id);
    else groupsBySong.set(song_id, [group_id]);
  }
  return groupsBySong;
}

/**
 * The organisation's songs (newest first), its ministries and which songs
 * each holds, read from the cache. Rows that did not change keep the objects
 * of `shown` (what the screen shows now), else of the kept library.
 */
export async function readLibrary(orgId: string, shown?: SongIndex): Promise<LibraryData> {
  const db = await getDb();
  // Asked together: the host answers them side by side, and with thousands
  // of songs each answer is a good part of the screen's wait.
  const [songs, groups, links] = await Promise.all([
    db.select<LibrarySong>(SELECT_SONGS_BY_ORG_NEWEST, [orgId]),
    db.select<MinistryName>(SELECT_GROUP_NAMES_BY_ORG, [orgId]),
    db.select<Link>(SELECT_SONG_GROUPS_BY_ORG, [orgId]),
  ]);
  const index = reuse(shown ?? keptLibrary(orgId)?.data.index, songs, bySong(links));
  return { groups, index, total: songs.length, complete: true };
}

/** The newest songs, as many as the first screen shows, their ministries and the number of songs in all. */
async function readFirstScreen(orgId: string): Promise<LibraryData> {
  const db = await getDb();
  const [songs, groups, links, [count]] = await Promise.all([
    db.select<LibrarySong>(SELECT_NEWEST_SONGS_BY_ORG, [orgId, FIRST_SCREEN_SONGS]),
    db.select<MinistryName>(SELECT_GROUP_NAMES_BY_ORG, [orgId]),
    db.select<Link>(SELECT_SONG_GROUPS_OF_NEWEST_BY_ORG, [orgId, FIRST_SCREEN_SONGS]),
    db.select<{ n: number }>(COUNT_SONGS_BY_ORG, [orgId]),
  ]);
  // The songs may have changed between the reads: the count never says
  // fewer than were read.
  const total = Math.max(count?.n ?? 0, songs.length);
  const index = reuse(keptLibrary(orgId)?.data.index, songs, bySong(links));
  return { groups, index, total, complete: songs.length < FIRST_SCREEN_SONGS };
}

/** Keeps a whole read for the next visit unless the cache may have changed since `stamp`. */
function keep(orgId: string, stamp: string, data: LibraryData): Kept {
  const read = { orgId, stamp, data };
  if (currentStamp() === stamp) kept = read;
  return read;
}

/**
 * Reads the library and keeps it for the next visit, unless the cache may
 * have changed while it was read (a sync completed, the counter moved): then
 * the next visit reads again. `shown` is the list on screen, whose unchanged
 * rows the new one reuses.
 */
export function loadLibrary(orgId: string, shown?: SongIndex): Promise<Kept> {
  watchCacheEvents();
  const stamp = currentStamp();
  // A visit that finds the read of the visit before still under way (the
  // member came back at once) waits for it instead of reading all again.
  if (underWay && underWay.orgId === orgId && underWay.stamp === stamp) return underWay.read;
  const read = readLibrary(orgId, shown)
    .then((data) => keep(orgId, stamp, data))
    .finally(() => {
      if (underWay?.read === read) underWay = null;
    });
  underWay = { orgId, stamp, read };
  return read;
}

/**
 * Reads the first screen of the library: the newest songs with `complete`
 * false, to show while the whole is read with `loadLibrary`; or, when the
 * organisation has no more songs than that, the whole library, kept as
 * `loadLibrary` keeps it.
 */
export async function loadFirstScreen(orgId: string): Promise<LibraryData> {
  watchCacheEvents();
  const stamp = currentStamp();
  const data = await readFirstScreen(orgId);
  if (data.complete) keep(orgId, stamp, data);
  return data;
}

/**
 * What a visit shows in its first drawing: the kept library (read again
 * after it when outdated), else the first screen read ahead while it is
 * current; null when neither is.
 */
export function libraryAtOnce(orgId: string): LibraryData | null {
  const whole = keptLibrary(orgId);
  if (whole) return whole.data;
  return ahead && ahead.orgId === orgId && ahead.stamp === currentStamp() ? ahead.data : null;
}

/**
 * Reads the first screen of the library before its first visit, so that
 * visit draws its songs at once; nothing when the library was read already,
 * or is being read.
 */
export async function readAhead(orgId: string): Promise<void> {
  if (libraryAtOnce(orgId) || underWay?.orgId === orgId) return;
  watchCacheEvents();
  const stamp = currentStamp();
  const data = await loadFirstScreen(orgId);
  if (!data.complete && currentStamp() === stamp) ahead = { orgId, stamp, data };
}

/** How long after the frame's first drawing the first screen of the library is read ahead. */
const READ_AHEAD_MS = 1500;

/** Reads the selected organisation's first screen ahead once the frame has settled; answers the cancel. */
export function scheduleReadAhead(selected: () => string | null): () => void {
  const timer = setTimeout(() => {
    const orgId = selected();
    if (orgId) readAhead(orgId).catch((err: unknown) => console.warn("[Library] leitura antecipada falhou:", err));
  }, READ_AHEAD_MS);
  return () => clearTimeout(timer);
}
