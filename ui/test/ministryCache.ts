// Rows of the local cache for the ministries screens' tests: seeded straight
// into the host double's SQLite, so the screens read them through the real
// statements.
import { cleanup } from "@testing-library/react";
import type Database from "better-sqlite3";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import type { Mock } from "vitest";
import { useOnlineStore } from "../data/online";
import { useToastStore } from "../common/toastStore";
import type { HostDouble } from "./hostDouble";
import type { MinistrySong } from "../ministries/ministryData";

export const ORG = "0a000000-0000-4000-8000-000000000001";
export const OTHER_ORG = "0a000000-0000-4000-8000-000000000002";

export type SongSeed = MinistrySong;

export interface GroupSeed {
  id: string;
  name: string;
  org_id?: string;
  color_index?: number;
}

/** A song of `ORG`; its title is its id unless given. */
export function song(id: string, fields: Partial<SongSeed> = {}): SongSeed {
  return {
    id,
    org_id: ORG,
    youtube_url: `https://www.youtube.com/watch?v=${id}`,
    title: id,
    artist: "Artista",
    thumbnail_url: null,
    duration_seconds: 200,
    song_type: "normal",
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...fields,
  };
}

export function clearCache(db: Database.Database): void {
  db.exec("DELETE FROM song_groups; DELETE FROM playlist_songs; DELETE FROM songs; DELETE FROM groups; DELETE FROM playlists;");
}

export function seedCache(
  db: Database.Database,
  { groups = [], songs = [], links = [] }: { groups?: GroupSeed[]; songs?: SongSeed[]; links?: [string, string][] },
): void {
  const group = db.prepare(
    "INSERT OR REPLACE INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z')",
  );
  for (const g of groups) group.run(g.id, g.org_id ?? ORG, g.name, g.color_index ?? 0);
  const row = db.prepare(
    "INSERT OR REPLACE INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
  );
  for (const s of songs)
    row.run(s.id, s.org_id, s.youtube_url, s.title, s.artist, s.thumbnail_url, s.duration_seconds, s.song_type, s.created_at, s.updated_at);
  const link = db.prepare("INSERT OR REPLACE INTO song_groups (song_id, group_id) VALUES (?, ?)");
  for (const [songId, groupId] of links) link.run(songId, groupId);
}

/**
 * The hooks the ministries screens' tests share: `invoke` answered by the
 * host double, whose cache is opened once and emptied before each test; the
 * organisation stored, online, no toasts, the console quiet; every mock reset
 * after each test. `sync` is the mocked `syncOrg`.
 */
export function installScreenHooks(host: HostDouble, invoke: Mock, sync: Mock, openCache: () => Promise<unknown>): void {
  beforeAll(async () => {
    invoke.mockImplementation(host.invoke);
    await openCache();
  });
  beforeEach(() => {
    invoke.mockImplementation(host.invoke);
    clearCache(host.database());
    localStorage.setItem("harmonela_org_id", ORG);
    useOnlineStore.setState({ online: true });
    useToastStore.setState({ items: [] });
    sync.mockResolvedValue(undefined);
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    vi.resetAllMocks();
    vi.restoreAllMocks();
    localStorage.clear();
  });
}
