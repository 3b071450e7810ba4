import { describe, expect, it } from "vitest";
import { createClient } from "@supabase/supabase-js";
import * as remote from "./remote";

interface Sent {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
  prefer: string | null;
  accept: string | null;
}

// A real client over a fetch that records each request and answers `reply`.
let clients = 0;
function recorder(reply: () => Response | Promise<Response> = () => json(200, { ok: true })) {
  const sent: Sent[] = [];
  const client = createClient("http://127.0.0.1:54321", "test-anon-key", {
    auth: { persistSession: false, autoRefreshToken: false, storageKey: `remote-test-${++clients}` },
    global: {
      fetch: async (input, init) => {
        const url = new URL(String(input instanceof Request ? input.url : input));
        const headers = new Headers(init?.headers);
        sent.push({
          method: init?.method ?? "GET",
          path: url.pathname,
          query: Object.fromEntries(url.searchParams),
          body: typeof init?.body === "string" ? JSON.parse(init.body) : null,
          prefer: headers.get("Prefer"),
          accept: headers.get("Accept"),
        });
        return reply();
      },
    },
  });
  return { client, sent };
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

const SONG = {
  id: "s-1",
  org_id: "o-1",
  youtube_url: "https://www.youtube.com/watch?v=abc",
  thumbnail_url: "https://i.ytimg.com/vi/abc/hq.jpg",
  duration_seconds: null,
};

type Call = (c: ReturnType<typeof recorder>["client"]) => Promise<unknown>;

describe("server function parameters", () => {
  it.each<[string, Call, string, Record<string, unknown>]>([
    [
      "update_song from a cached record: trimmed texts, no p_added_by, null for no ministries",
      (c) => remote.updateSong(SONG, { title: "  Grande É o Senhor ", artist: " Adhemar ", songType: "playback", groupIds: [] }, c),
      "update_song",
      {
        p_song_id: "s-1", p_org_id: "o-1", p_youtube_url: SONG.youtube_url, p_thumbnail_url: SONG.thumbnail_url,
        p_duration_seconds: null, p_title: "Grande É o Senhor", p_artist: "Adhemar", p_song_type: "playback", p_group_ids: null,
      },
    ],
    [
      "update_song from a backend record keeps p_added_by in its place",
      (c) => remote.updateSong({ ...SONG, duration_seconds: 240, added_by: "u-9" }, { title: "T", artist: "A", songType: "vs", groupIds: ["g-1", "g-2"] }, c),
      "update_song",
      {
        p_song_id: "s-1", p_org_id: "o-1", p_youtube_url: SONG.youtube_url, p_thumbnail_url: SONG.thumbnail_url,
        p_duration_seconds: 240, p_added_by: "u-9", p_title: "T", p_artist: "A", p_song_type: "vs", p_group_ids: ["g-1", "g-2"],
      },
    ],
    ["delete_song", (c) => remote.deleteSong("s-1", c), "delete_song", { p_song_id: "s-1" }],
    [
      "create_playlist trims the name",
      (c) => remote.createPlaylist("o-1", { name: " Culto de domingo ", scheduledAt: "2026-03-01T22:00:00.000Z", scheduledEnd: "2026-03-01T23:30:00.000Z" }, c),
      "create_playlist",
      { p_org_id: "o-1", p_name: "Culto de domingo", p_scheduled_at: "2026-03-01T22:00:00.000Z", p_scheduled_end: "2026-03-01T23:30:00.000Z" },
    ],
    [
      "update_playlist",
      (c) => remote.updatePlaylist("p-1", { name: "Ceia ", scheduledAt: "a", scheduledEnd: "b" }, c),
      "update_playlist",
      { p_id: "p-1", p_name: "Ceia", p_scheduled_at: "a", p_scheduled_end: "b" },
    ],
    ["delete_playlist", (c) => remote.deletePlaylist("p-1", c), "delete_playlist", { p_id: "p-1" }],
    [
      "add_song_to_playlist, a ministry's section",
      (c) => remote.addSongToPlaylist("p-1", "s-1", "sec-1", { groupId: "g-1", label: null }, c),
      "add_song_to_playlist",
      { p_playlist_id: "p-1", p_song_id: "s-1", p_section_id: "sec-1", p_group_id: "g-1", p_section_label: null },
    ],
    [
      "add_song_to_playlist, an ad-hoc section",
      (c) => remote.addSongToPlaylist("p-1", "s-1", "sec-2", { groupId: null, label: "Ofertório" }, c),
      "add_song_to_playlist",
      { p_playlist_id: "p-1", p_song_id: "s-1", p_section_id: "sec-2", p_group_id: null, p_section_label: "Ofertório" },
    ],
    [
      "add_song_to_playlist, a section whose rows carry neither a ministry nor a label: both sent as null",
      (c) => remote.addSongToPlaylist("p-1", "s-1", "sec-3", { groupId: null, label: null }, c),
      "add_song_to_playlist",
      { p_playlist_id: "p-1", p_song_id: "s-1", p_section_id: "sec-3", p_group_id: null, p_section_label: null },
    ],
    [
      "add_song_to_playlist, a labelled section of a ministry unknown here: both kept",
      (c) => remote.addSongToPlaylist("p-1", "s-1", "sec-4", { groupId: "g-gone", label: "Coral" }, c),
      "add_song_to_playlist",
      { p_playlist_id: "p-1", p_song_id: "s-1", p_section_id: "sec-4", p_group_id: "g-gone", p_section_label: "Coral" },
    ],
    [
      "remove_song_from_playlist",
      (c) => remote.removeSongFromPlaylist("p-1", "sec-1", "s-1", c),
      "remove_song_from_playlist",
      { p_playlist_id: "p-1", p_section_id: "sec-1", p_song_id: "s-1" },
    ],
    [
      "rename_playlist_section",
      (c) => remote.renamePlaylistSection("p-1", "sec-1", "Louvor", c),
      "rename_playlist_section",
      { p_playlist_id: "p-1", p_section_id: "sec-1", p_new_label: "Louvor" },
    ],
    [
      "delete_playlist_section",
      (c) => remote.deletePlaylistSection("p-1", "sec-1", c),
      "delete_playlist_section",
      { p_playlist_id: "p-1", p_section_id: "sec-1" },
    ],
    [
      "move_playlist_song",
      (c) => remote.movePlaylistSong("p-1", "s-1", "sec-1", "sec-2", 4, c),
      "move_playlist_song",
      { p_playlist_id: "p-1", p_song_id: "s-1", p_from_section_id: "sec-1", p_to_section_id: "sec-2", p_to_position: 4 },
    ],
    [
      "move_playlist_section without a merge",
      (c) => remote.movePlaylistSection("p-1", "sec-1", 2, null, c),
      "move_playlist_section",
      { p_playlist_id: "p-1", p_section_id: "sec-1", p_target_index: 2, p_merge_into_section_id: null },
    ],
    [
      "reorder_playlist_songs",
      (c) => remote.reorderPlaylistSongs("p-1", ["s-2", "s-1"], c),
      "reorder_playlist_songs",
      { p_playlist_id: "p-1", p_song_ids: ["s-2", "s-1"] },
    ],
    [
      "join_organization: the code as typed, trimmed and upper-cased",
      (c) => remote.joinOrganization("  alianca26 ", c),
      "join_organization",
      { p_code: "ALIANCA26" },
    ],
  ])("%s", async (_case, call, fn, params) => {
    const { client, sent } = recorder();
    await call(client);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.method).toBe("POST");
    expect(sent[0]!.path).toBe(`/rest/v1/rpc/${fn}`);
    // Order matters as well as names: the functions declare them in this order.
    expect(Object.entries(sent[0]!.body as object)).toEqual(Object.entries(params));
  });
});

describe("direct table calls", () => {
  const ROW = "application/vnd.pgrst.object+json";
  it.each<[string, Call, Partial<Sent>]>([
    ["organisations list", (c) => remote.listOrganizations(c), { method: "GET", path: "/rest/v1/organizations", query: { select: "id,name" } }],
    [
      "organisation name",
      (c) => remote.organizationName("o-1", c),
      { method: "GET", path: "/rest/v1/organizations", query: { select: "name", id: "eq.o-1" }, accept: ROW },
    ],
    [
      "new organisation, read back as one row",
      (c) => remote.createOrganization("  Igreja Luz ", "u-1", c),
      { method: "POST", path: "/rest/v1/organizations", query: { select: "*" }, body: { name: "Igreja Luz", owner_id: "u-1" }, accept: ROW },
    ],
    [
      "the owner's membership of a new church",
      (c) => remote.addMembership("u-1", "o-1", c),
      { method: "POST", path: "/rest/v1/organization_members", query: {}, body: { user_id: "u-1", org_id: "o-1" } },
    ],
    [
      "song by video without a selected organisation",
      (c) => remote.findSongsByVideoId("dQw4w9WgXcQ", null, c),
      { method: "GET", path: "/rest/v1/songs", query: { select: "id,youtube_url", org_id: "eq.", youtube_url: "like.*dQw4w9WgXcQ*" } },
    ],
    [
      "new song: a zero length is stored as null",
      (c) =>
        remote.insertSong(
          { org_id: "o-1", youtube_url: "u", title: "T", artist: "A", thumbnail_url: null, duration_seconds: 0, song_type: "normal" },
          c,
        ),
      {
        method: "POST",
        path: "/rest/v1/songs",
        query: { select: "*" },
        body: { org_id: "o-1", youtube_url: "u", title: "T", artist: "A", thumbnail_url: null, duration_seconds: null, song_type: "normal" },
        prefer: "return=representation",
      },
    ],
    ["song roll-back", (c) => remote.deleteNewSong("s-1", c), { method: "DELETE", path: "/rest/v1/songs", query: { id: "eq.s-1" } }],
    [
      "song ministries",
      (c) => remote.insertSongGroups("s-1", ["g-1", "g-2"], c),
      { method: "POST", path: "/rest/v1/song_groups", body: [{ song_id: "s-1", group_id: "g-1" }, { song_id: "s-1", group_id: "g-2" }] },
    ],
    ["song ministries roll-back", (c) => remote.deleteSongGroups("s-1", c), { method: "DELETE", path: "/rest/v1/song_groups", query: { song_id: "eq.s-1" } }],
    [
      "new ministry",
      (c) => remote.insertGroup(" Louvor ", "o-1", 3, c),
      { method: "POST", path: "/rest/v1/groups", body: { name: "Louvor", org_id: "o-1", color_index: 3 }, accept: ROW },
    ],
    [
      "ministry update",
      (c) => remote.updateGroup("g-1", " Jovens", 5, c),
      { method: "PATCH", path: "/rest/v1/groups", query: { id: "eq.g-1" }, body: { name: "Jovens", color_index: 5 } },
    ],
    ["ministry delete", (c) => remote.deleteGroup("g-1", c), { method: "DELETE", path: "/rest/v1/groups", query: { id: "eq.g-1" } }],
  ])("%s", async (_case, call, expected) => {
    const { client, sent } = recorder(() => json(200, {}));
    await call(client);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject(expected);
  });
});

describe("refusals and failures come back as the pair's error", () => {
  it.each<[string, () => Response | Promise<Response>, { code: string; message: string; status?: number }]>([
    ["a database refusal keeps its code and status", () => json(409, { code: "23505", message: "duplicate key", details: null, hint: null }), { code: "23505", message: "duplicate key", status: 409 }],
    ["no row for a single-row read", () => json(406, { code: "PGRST116", message: "JSON object requested, multiple (or no) rows returned" }), { code: "PGRST116", message: "JSON object requested, multiple (or no) rows returned" }],
    [
      "a transport failure",
      () => {
        throw new TypeError("falha de rede");
      },
      { code: "", message: "TypeError: falha de rede", status: 0 },
    ],
  ])("%s", async (_case, reply, error) => {
    const { client } = recorder(reply);
    const pair = await remote.organizationName("o-1", client);
    expect(pair.data).toBeNull();
    expect(pair.error).toMatchObject(error);
  });

  it("a throwing client becomes an error too, as a request that got no answer", async () => {
    const client = { rpc: () => Promise.reject(new Error("host gone")) } as never;
    await expect(remote.deleteSong("s-1", client)).resolves.toEqual({
      data: null,
      error: { code: "", message: "host gone", details: null, hint: null, status: 0 },
    });
  });

  it("sign-in refusal carries the service's code, status and message (for the log)", async () => {
    const { client } = recorder(() => json(400, { code: 400, error_code: "invalid_credentials", msg: "Invalid login credentials" }));
    const pair = await remote.signInWithPassword("ana@igreja.com", "x", client);
    expect(pair.error).toMatchObject({ code: "invalid_credentials", status: 400, message: "Invalid login credentials" });
  });
});

it("section ids are random version-4 UUIDs", () => {
  const a = remote.newSectionId();
  expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(remote.newSectionId()).not.toBe(a);
});
