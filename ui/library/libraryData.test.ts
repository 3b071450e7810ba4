import { beforeEach, describe, expect, it, vi } from "vitest";
import type { User } from "@supabase/supabase-js";
import { useAuthStore } from "../data/authStore";
import { getDb } from "../data/db";
import { setSelectedOrgId } from "../data/selectedOrg";
import { invoke } from "../host/core";
import type { HostDouble } from "../test/hostDouble";
import { ORG, groupId, seedGroups, seedLinks, seedSongs, songId, songRow, useCacheHost } from "../test/libraryFixture";
import { FIRST_SCREEN_SONGS, forgetLibrary, keptLibrary, loadFirstScreen, loadLibrary } from "./libraryData";
import { useLibraryUiStore } from "../common/libraryUiStore";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
const sync = vi.hoisted(() => ({ listeners: new Set<(orgId: string) => void>() }));
vi.mock("../data/sync", () => ({
  subscribeSyncCompleted: (listener: (orgId: string) => void) => {
    sync.listeners.add(listener);
    return () => void sync.listeners.delete(listener);
  },
}));

const OTHER_ORG = "0f000000-0000-4000-8000-0000000000bb";
const cacheHost = useCacheHost(vi.mocked(invoke), getDb);
let host: HostDouble;

beforeEach(() => {
  host = cacheHost();
  forgetLibrary();
  seedSongs(host.database(), [songRow(1), songRow(2), songRow(3)]);
  seedGroups(host.database(), [{ id: groupId(1), name: "Louvor" }]);
  seedLinks(host.database(), [
    [songId(1), groupId(1)],
    [songId(2), groupId(1)],
  ]);
});

describe("the kept library", () => {
  it("gives back the rows, links and index of a read that found nothing changed, and only the changed rows anew", async () => {
    const first = (await loadLibrary(ORG)).data.index;
    const again = (await loadLibrary(ORG)).data.index;
    expect(again).toBe(first);

    host.database().prepare("UPDATE songs SET title = 'Nova' WHERE id = ?").run(songId(2));
    host.database().prepare("DELETE FROM song_groups WHERE song_id = ?").run(songId(1));
    const changed = (await loadLibrary(ORG)).data.index;
    const byId = (songs: readonly { id: string }[], n: number) => songs.find((s) => s.id === songId(n));
    expect(byId(changed.songs, 1)).toBe(byId(first.songs, 1));
    expect(byId(changed.songs, 3)).toBe(byId(first.songs, 3));
    expect(byId(changed.songs, 2)).not.toBe(byId(first.songs, 2));
    expect(changed.groupsBySong.get(songId(2))).toBe(first.groupsBySong.get(songId(2)));
    expect(changed.groupsBySong.has(songId(1))).toBe(false);
    // The search index follows the new title.
    expect(changed.titles).toContain("nova");
  });

  it.each([
    { name: "a sync completed", change: () => sync.listeners.forEach((listener) => listener(ORG)) },
    { name: "the library counter moved", change: () => useLibraryUiStore.getState().bumpLibrary() },
  ])("does not keep a read during which $name", async ({ change }) => {
    await loadLibrary(ORG);
    const kept = keptLibrary(ORG);
    const read = loadLibrary(ORG);
    change();
    await read;
    // What was kept before stays, with its old stamp: the next visit reads again.
    expect(keptLibrary(ORG)).toBe(kept);
  });

  it.each([
    { name: "the member signs out", event: () => useAuthStore.setState({ user: null, session: null }) },
    { name: "another organisation is chosen", event: () => setSelectedOrgId(OTHER_ORG) },
  ])("is dropped when $name, also a read under way", async ({ event }) => {
    useAuthStore.setState({ user: { id: "u1" } as User });
    setSelectedOrgId(ORG);
    await loadLibrary(ORG);
    event();
    expect(keptLibrary(ORG)).toBeNull();

    useAuthStore.setState({ user: { id: "u1" } as User });
    setSelectedOrgId(ORG);
    const read = loadLibrary(ORG);
    event();
    await read;
    expect(keptLibrary(ORG)).toBeNull();
  });

  it("is never given for another organisation", async () => {
    await loadLibrary(ORG);
    expect(keptLibrary(ORG)?.data.index.songs).toHaveLength(3);
    expect(keptLibrary(OTHER_ORG)).toBeNull();
  });
});

describe("the first screen of the library", () => {
  const ids = (songs: readonly { id: string }[]) => songs.map((s) => s.id);

  it("reads the newest songs (those made in the same instant by id) with their ministries and the count, keeps nothing, and the whole read reuses its rows", async () => {
    // Songs 30 to 45 imported in one instant, the newest, written last first;
    // 4 to 29 older, one a minute.
    const tied = songRow(45).created_at;
    seedSongs(host.database(), Array.from({ length: 42 }, (_, i) => songRow(45 - i, 45 - i >= 30 ? { created_at: tied } : {})));
    seedLinks(host.database(), [[songId(31), groupId(1)]]);
    const order = [...Array.from({ length: 16 }, (_, i) => songId(30 + i)), ...Array.from({ length: 29 }, (_, i) => songId(29 - i))];

    const first = await loadFirstScreen(ORG);
    expect(first).toMatchObject({ complete: false, total: 45, groups: [{ id: groupId(1), name: "Louvor" }] });
    expect(ids(first.index.songs)).toEqual(order.slice(0, FIRST_SCREEN_SONGS));
    // Only the links of the songs read: songs 1 and 2 are beyond the first screen.
    expect([...first.index.groupsBySong]).toEqual([[songId(31), [groupId(1)]]]);
    expect(keptLibrary(ORG)).toBeNull();

    const whole = (await loadLibrary(ORG, first.index)).data;
    expect(whole).toMatchObject({ complete: true, total: 45 });
    expect(ids(whole.index.songs)).toEqual(order);
    whole.index.songs.slice(0, FIRST_SCREEN_SONGS).forEach((song, i) => expect(song).toBe(first.index.songs[i]));
    expect(whole.index.groupsBySong.get(songId(31))).toBe(first.index.groupsBySong.get(songId(31)));
    expect(whole.index.groupsBySong.get(songId(1))).toEqual([groupId(1)]);
    expect(keptLibrary(ORG)?.data).toBe(whole);
  });

  it("is the whole library, kept for the next visit, when the organisation has no more songs than a screen", async () => {
    const first = await loadFirstScreen(ORG);
    expect(first).toMatchObject({ complete: true, total: 3 });
    expect(first.index.groupsBySong.get(songId(2))).toEqual([groupId(1)]);
    expect(keptLibrary(ORG)?.data).toBe(first);
  });
});
