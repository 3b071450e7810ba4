import { beforeEach, describe, expect, it, vi } from "vitest";
import type { User } from "@supabase/supabase-js";
import { useAuthStore } from "../data/authStore";
import { getDb } from "../data/db";
import { setSelectedOrgId } from "../data/selectedOrg";
import { invoke } from "../host/core";
import type { HostDouble } from "../test/hostDouble";
import { ORG, groupId, seedGroups, seedLinks, seedSongs, songId, songRow, useCacheHost } from "../test/libraryFixture";
import { forgetLibrary, keptLibrary, loadLibrary } from "./libraryData";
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
