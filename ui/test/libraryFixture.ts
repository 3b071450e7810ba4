// Songs, ministries and links for tests of the song screens, written straight
// into the host double's cache database.
import type Database from "better-sqlite3";
import type { LibrarySong } from "../data/librarySong";
import { afterAll, beforeAll, beforeEach } from "vitest";
import type { Mock } from "vitest";
import { createHostDouble } from "./hostDouble";
import type { HostDouble } from "./hostDouble";

export const ORG = "0f000000-0000-4000-8000-0000000000aa";

export type SongFixture = LibrarySong;

/** A UUID-shaped song id from a small number, so that files can be named after it. */
export function songId(n: number): string {
  return `5a000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
}

export function groupId(n: number): string {
  return `6b000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
}

/** Song n, created n minutes after midnight of 1 Dec 2026 (a higher n is newer). */
export function songRow(n: number, over: Partial<SongFixture> = {}): SongFixture {
  const at = new Date(Date.UTC(2026, 11, 1, 0, n)).toISOString();
  return {
    id: songId(n),
    org_id: ORG,
    youtube_url: `https://www.youtube.com/watch?v=vid${String(n).padStart(8, "0")}`,
    title: `Música ${n}`,
    artist: `Artista ${n}`,
    thumbnail_url: null,
    duration_seconds: 200,
    song_type: "normal",
    created_at: at,
    updated_at: at,
    ...over,
  };
}

export function seedSongs(db: Database.Database, songs: readonly SongFixture[]): void {
  const insert = db.prepare(
    "INSERT INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at) VALUES (@id, @org_id, @youtube_url, @title, @artist, @thumbnail_url, @duration_seconds, @song_type, @created_at, @updated_at)",
  );
  db.transaction(() => songs.forEach((s) => insert.run(s)))();
}

export function seedGroups(db: Database.Database, groups: readonly { id: string; name: string }[], org = ORG): void {
  const insert = db.prepare("INSERT INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, 0, '2026-12-01T00:00:00Z')");
  db.transaction(() => groups.forEach((g) => insert.run(g.id, org, g.name)))();
}

export function seedLinks(db: Database.Database, links: readonly [songId: string, groupId: string][]): void {
  const insert = db.prepare("INSERT INTO song_groups (song_id, group_id) VALUES (?, ?)");
  db.transaction(() => links.forEach(([s, g]) => insert.run(s, g)))();
}

/** Empties the cache tables the song screens read. */
export function clearCache(db: Database.Database): void {
  db.exec("DELETE FROM playlist_songs; DELETE FROM song_groups; DELETE FROM songs; DELETE FROM groups; DELETE FROM playlists;");
}

/**
 * One host double for the whole test file, with the cache database opened
 * (the cache handle is shared by the file's modules, so it stays open across
 * tests) and `invoke` pointed at it before each test. The test file mocks
 * "../host/core" itself and passes its mocked `invoke`.
 */
export function useCacheHost(invoke: Mock, openDb: () => Promise<unknown>): () => HostDouble {
  let host: HostDouble;
  beforeAll(async () => {
    host = createHostDouble();
    invoke.mockImplementation(host.invoke);
    await openDb();
  });
  afterAll(() => host.dispose());
  beforeEach(() => {
    invoke.mockImplementation(host.invoke);
    clearCache(host.database());
  });
  return () => host;
}
