import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";
import { createFakeBackend } from "../test/fakeBackend";
import type { BackendRow, BackendTables, FakeBackend } from "../test/fakeBackend";
import { DELETE_SONG } from "./statements";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

// The process-wide client stands for the recorded backend of the running test.
vi.mock("./client", () => ({
  get supabase() {
    return backend.client;
  },
}));

const ORG = "0a000000-0000-4000-8000-000000000001";
const OTHER_ORG = "0b000000-0000-4000-8000-000000000002";
const id = (kind: string, n: number) => `${kind}0000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const S = (n: number) => id("5", n);
const G = (n: number) => id("6", n);
const P = (n: number) => id("7", n);
const SEC = (n: number) => id("8", n);

// Backend text form of a time some minutes before now (microseconds and an
// offset, as the backend writes timestamptz).
function minutesAgo(m: number): string {
  return new Date(Date.now() - m * 60_000).toISOString().replace("Z", "123+00:00");
}

function song(n: number, org = ORG, extra: BackendRow = {}): BackendRow {
  return {
    id: S(n),
    org_id: org,
    youtube_url: `https://www.youtube.com/watch?v=vid${n}`,
    title: `Canção ${n}`,
    artist: `Artista ${n}`,
    thumbnail_url: `https://i.ytimg.com/vi/vid${n}/hqdefault.jpg`,
    duration_seconds: 200 + n,
    song_type: "normal",
    created_at: minutesAgo(60),
    updated_at: minutesAgo(30),
    added_by: "not copied",
    ...extra,
  };
}

function group(n: number, org = ORG, extra: BackendRow = {}): BackendRow {
  return { id: G(n), org_id: org, name: `Ministério ${n}`, color_index: n % 8, updated_at: minutesAgo(30), ...extra };
}

function playlist(n: number, org = ORG, extra: BackendRow = {}): BackendRow {
  return {
    id: P(n),
    org_id: org,
    name: `Culto ${n}`,
    scheduled_at: "2026-03-01T12:00:00.000Z",
    scheduled_end: "2026-03-01T14:00:00.000Z",
    created_at: minutesAgo(60),
    updated_at: minutesAgo(30),
    ...extra,
  };
}

function entry(p: number, sec: number, s: number, position: number, g: number | null, label: string | null): BackendRow {
  return {
    playlist_id: P(p),
    section_id: SEC(sec),
    song_id: S(s),
    position,
    group_id: g === null ? null : G(g),
    section_label: label,
  };
}

// Organisation ORG: songs 1-4, ministries 1-3, services 1-2 with sections;
// OTHER_ORG: song 9, ministry 9, service 9 that must never show up locally.
function seed(): BackendTables {
  return {
    songs: [song(1), song(2), song(3), song(4), song(9, OTHER_ORG)],
    groups: [group(1), group(2), group(3), group(9, OTHER_ORG)],
    playlists: [playlist(1), playlist(2), playlist(9, OTHER_ORG)],
    song_groups: [
      { song_id: S(1), group_id: G(1) },
      { song_id: S(1), group_id: G(2) },
      { song_id: S(2), group_id: G(1) },
      { song_id: S(3), group_id: G(3) },
      { song_id: S(9), group_id: G(9) },
    ],
    playlist_songs: [
      entry(1, 1, 1, 0, 1, "Louvor"),
      entry(1, 1, 2, 1, 1, "Louvor"),
      entry(1, 2, 3, 2, null, "Ofertório"),
      entry(2, 3, 4, 0, 3, null),
      entry(2, 3, 1, 1, 3, null),
      entry(9, 9, 9, 0, 9, "Outra igreja"),
    ],
  };
}

let getDb: typeof import("./db").getDb;
let syncOrg: typeof import("./sync").syncOrg;
let host: HostDouble;
let backend: FakeBackend;

// Each test starts as a new run, before the cache's shared handle is opened.
beforeEach(async () => {
  vi.resetModules();
  ({ getDb } = await import("./db"));
  ({ syncOrg } = await import("./sync"));
  host = createHostDouble();
  vi.mocked(invoke).mockImplementation(host.invoke);
  backend = createFakeBackend(seed());
});

afterEach(() => {
  host.dispose();
  vi.restoreAllMocks();
});

const sync = () => syncOrg(ORG, backend.client);

function local(query: string, ...values: unknown[]): BackendRow[] {
  return host.database().prepare(query).all(...values) as BackendRow[];
}

function lastSync(org = ORG): string | undefined {
  const row = local("SELECT value FROM sync_metadata WHERE key = ?", "last_sync_" + org)[0];
  return row?.["value"] as string | undefined;
}

// Every local table's rows in a stable order, for "nothing changed" checks.
function snapshot(): Record<string, BackendRow[]> {
  return {
    songs: local("SELECT * FROM songs ORDER BY id"),
    groups: local("SELECT * FROM groups ORDER BY id"),
    playlists: local("SELECT * FROM playlists ORDER BY id"),
    song_groups: local("SELECT * FROM song_groups ORDER BY song_id, group_id"),
    playlist_songs: local("SELECT * FROM playlist_songs ORDER BY playlist_id, position, section_id"),
    sync_metadata: local("SELECT * FROM sync_metadata ORDER BY key"),
  };
}

const LINK_ORDER = (a: BackendRow, b: BackendRow) =>
  `${a["song_id"]}${a["group_id"]}`.localeCompare(`${b["song_id"]}${b["group_id"]}`);

function backendLinks(org = ORG): BackendRow[] {
  const songsOfOrg = new Set(backend.tables.songs.filter((s) => s["org_id"] === org).map((s) => s["id"]));
  return backend.tables.song_groups
    .filter((l) => songsOfOrg.has(l["song_id"]))
    .map((l) => ({ song_id: l["song_id"], group_id: l["group_id"] }))
    .sort(LINK_ORDER);
}

function localLinks(org = ORG): BackendRow[] {
  return local(
    "SELECT sg.song_id, sg.group_id FROM song_groups sg JOIN songs s ON s.id = sg.song_id WHERE s.org_id = ?",
    org,
  ).sort(LINK_ORDER);
}

function touch(row: BackendRow | undefined, changes: BackendRow = {}): void {
  if (!row) throw new Error("fixture row missing");
  Object.assign(row, changes, { updated_at: new Date().toISOString() });
}

describe("first sync of an organisation", () => {
  it("copies every row of the organisation and nothing of another", async () => {
    await sync();

    const columns = (row: BackendRow, keys: string[]) => Object.fromEntries(keys.map((k) => [k, row[k]]));
    const songKeys = ["id", "org_id", "youtube_url", "title", "artist", "thumbnail_url", "duration_seconds", "song_type", "created_at", "updated_at"];
    expect(local("SELECT * FROM songs ORDER BY id")).toEqual(
      backend.tables.songs.filter((s) => s["org_id"] === ORG).map((s) => columns(s, songKeys)),
    );
    expect(local("SELECT id, org_id, name, color_index, updated_at FROM groups ORDER BY id")).toEqual(
      backend.tables.groups.filter((g) => g["org_id"] === ORG).map((g) => columns(g, ["id", "org_id", "name", "color_index", "updated_at"])),
    );
    const playlistKeys = ["id", "org_id", "name", "scheduled_at", "scheduled_end", "created_at", "updated_at"];
    expect(local(`SELECT ${playlistKeys.join(", ")} FROM playlists ORDER BY id`)).toEqual(
      backend.tables.playlists.filter((p) => p["org_id"] === ORG).map((p) => columns(p, playlistKeys)),
    );
    expect(localLinks()).toEqual(backendLinks());
    expect(local("SELECT * FROM playlist_songs ORDER BY playlist_id, position")).toEqual(
      backend.tables.playlist_songs.filter((e) => e["playlist_id"] !== P(9)),
    );
  });

  it("asks for the columns in order, the organisation's rows and everything since the epoch", async () => {
    await sync();

    const byTable = Object.fromEntries(backend.requests.map((r) => [r.table, Object.fromEntries(r.params)]));
    expect(byTable).toEqual({
      songs: {
        select: "id,org_id,youtube_url,title,artist,thumbnail_url,duration_seconds,song_type,created_at,updated_at",
        org_id: `eq.${ORG}`,
        updated_at: "gte.1970-01-01T00:00:00Z",
      },
      groups: { select: "id,org_id,name,color_index,updated_at", org_id: `eq.${ORG}`, updated_at: "gte.1970-01-01T00:00:00Z" },
      playlists: {
        select: "id,org_id,name,scheduled_at,scheduled_end,created_at,updated_at",
        org_id: `eq.${ORG}`,
        updated_at: "gte.1970-01-01T00:00:00Z",
      },
      song_groups: { select: "song_id,group_id,songs!inner(org_id)", "songs.org_id": `eq.${ORG}` },
      playlist_songs: {
        select: "playlist_id,section_id,song_id,position,group_id,section_label,playlists!inner(org_id)",
        "playlists.org_id": `eq.${ORG}`,
      },
    });
    expect(backend.requests).toHaveLength(5);
  });

  it("records the local end time in UTC with milliseconds, later than every row read", async () => {
    const before = Date.now();
    await sync();

    const recorded = lastSync();
    expect(recorded).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const at = Date.parse(recorded!);
    expect(at).toBeGreaterThanOrEqual(before);
    const newest = Math.max(
      ...[...backend.tables.songs, ...backend.tables.groups, ...backend.tables.playlists].map((r) => Date.parse(String(r["updated_at"]))),
    );
    expect(at).toBeGreaterThan(newest);
  });

  it("uses the process-wide client when none is given", async () => {
    await syncOrg(ORG);
    expect(backend.requests).toHaveLength(5);
    expect(local("SELECT COUNT(*) n FROM songs")).toEqual([{ n: 4 }]);
  });

  it("reads only what changed since the recorded time on the next run", async () => {
    await sync();
    const recorded = lastSync()!;
    await sync();

    const songsRead = backend.requests.filter((r) => r.table === "songs");
    expect(songsRead[1]!.params.get("updated_at")).toBe(`gte.${recorded}`);
  });
});

describe("values written", () => {
  it.each([
    ["song_type null", { song_type: null }, {}, { song_type: "normal" }, {}],
    ["song_type absent", { song_type: undefined }, {}, { song_type: "normal" }, {}],
    ["song_type kept", { song_type: "playback" }, {}, { song_type: "playback" }, {}],
    ["color_index null", {}, { color_index: null }, {}, { color_index: 0 }],
    ["color_index absent", {}, { color_index: undefined }, {}, { color_index: 0 }],
    ["color_index kept", {}, { color_index: 5 }, {}, { color_index: 5 }],
    ["nullable columns stay null", { thumbnail_url: null, duration_seconds: null }, {}, { thumbnail_url: null, duration_seconds: null }, {}],
  ])("%s", async (_name, songChange, groupChange, songWant, groupWant) => {
    Object.assign(backend.tables.songs[0]!, songChange);
    Object.assign(backend.tables.groups[0]!, groupChange);
    for (const row of [backend.tables.songs[0]!, backend.tables.groups[0]!])
      for (const [k, v] of Object.entries(row)) if (v === undefined) delete row[k];

    await sync();

    expect(local("SELECT song_type, thumbnail_url, duration_seconds FROM songs WHERE id = ?", S(1))[0]).toMatchObject(songWant);
    expect(local("SELECT color_index FROM groups WHERE id = ?", G(1))[0]).toMatchObject(groupWant);
  });

  it("stores integers as integers and timestamps as received", async () => {
    await sync();

    expect(local("SELECT typeof(duration_seconds) t, updated_at FROM songs WHERE id = ?", S(1))[0]).toEqual({
      t: "integer",
      updated_at: backend.tables.songs[0]!["updated_at"],
    });
    expect(local("SELECT typeof(position) t FROM playlist_songs LIMIT 1")[0]).toEqual({ t: "integer" });
  });
});

describe("later syncs", () => {
  it("leaves a changed song with exactly the backend's ministries", async () => {
    await sync();
    // Song 1 moves from ministries 1 and 2 to ministries 2 and 3.
    touch(backend.tables.songs[0], { title: "Canção 1 (nova versão)" });
    backend.tables.song_groups = backend.tables.song_groups.filter((l) => !(l["song_id"] === S(1) && l["group_id"] === G(1)));
    backend.tables.song_groups.push({ song_id: S(1), group_id: G(3) });

    await sync();

    expect(localLinks()).toEqual(backendLinks());
    expect(local("SELECT title FROM songs WHERE id = ?", S(1))[0]).toEqual({ title: "Canção 1 (nova versão)" });
  });

  it("keeps the ministry of section entries when the ministry is renamed", async () => {
    await sync();
    touch(backend.tables.groups[0], { name: "Louvor Jovem" });

    await sync();

    expect(local("SELECT name FROM groups WHERE id = ?", G(1))[0]).toEqual({ name: "Louvor Jovem" });
    expect(local("SELECT song_id, group_id FROM playlist_songs WHERE playlist_id = ? ORDER BY position", P(1))).toEqual([
      { song_id: S(1), group_id: G(1) },
      { song_id: S(2), group_id: G(1) },
      { song_id: S(3), group_id: null },
    ]);
    expect(localLinks()).toEqual(backendLinks());
  });

  it("keeps a song that another member deleted on the backend", async () => {
    await sync();
    backend.tables.songs = backend.tables.songs.filter((s) => s["id"] !== S(4));
    backend.tables.song_groups = backend.tables.song_groups.filter((l) => l["song_id"] !== S(4));
    backend.tables.playlist_songs = backend.tables.playlist_songs.filter((e) => e["song_id"] !== S(4));

    await sync();
    await sync();

    expect(local("SELECT id, title FROM songs WHERE id = ?", S(4))).toEqual([{ id: S(4), title: "Canção 4" }]);
  });

  it("replaces the entries of a service still listed and keeps those of a service left empty", async () => {
    await sync();
    // Service 1 lost every entry on the backend; service 2 got a new order.
    backend.tables.playlist_songs = [entry(2, 3, 1, 0, 3, null), entry(2, 4, 2, 1, null, "Final"), entry(9, 9, 9, 0, 9, "x")];

    await sync();

    expect(local("SELECT song_id FROM playlist_songs WHERE playlist_id = ? ORDER BY position", P(1))).toEqual([
      { song_id: S(1) },
      { song_id: S(2) },
      { song_id: S(3) },
    ]);
    expect(local("SELECT * FROM playlist_songs WHERE playlist_id = ? ORDER BY position", P(2))).toEqual([
      entry(2, 3, 1, 0, 3, null),
      entry(2, 4, 2, 1, null, "Final"),
    ]);
  });
});

describe("link rows already in the cache", () => {
  // Every statement the sync sent to the host, as [query, values].
  function written(from: number): [string, unknown[]][] {
    return host.calls
      .slice(from)
      .flatMap((c) =>
        c.cmd === "db.execute_batch"
          ? (c.args["statements"] as { query: string; values: unknown[] }[]).map((st) => [st.query, st.values] as [string, unknown[]])
          : c.cmd === "db.execute"
            ? [[c.args["query"] as string, c.args["values"] as unknown[]] as [string, unknown[]]]
            : [],
      );
  }
  const entriesOf = (p: number) => local("SELECT * FROM playlist_songs WHERE playlist_id = ? ORDER BY position, section_id", P(p));
  const backendEntriesOf = (p: number) =>
    backend.tables.playlist_songs.filter((e) => e["playlist_id"] === P(p)).sort((a, b) => Number(a["position"]) - Number(b["position"]));

  it("writes nothing but the sync time when nothing changed", async () => {
    await sync();
    const before = snapshot();
    const from = host.calls.length;

    await sync();

    expect(written(from).map(([query]) => query)).toEqual(["INSERT OR REPLACE INTO sync_metadata (key, value) VALUES (?, ?)"]);
    const after = snapshot();
    expect({ ...after, sync_metadata: [] }).toEqual({ ...before, sync_metadata: [] });
  });

  it.each([
    ["a link removed locally", () => host.database().prepare("DELETE FROM song_groups WHERE song_id = ? AND group_id = ?").run(S(1), G(2))],
    ["entries reordered locally", () => host.database().prepare("UPDATE playlist_songs SET position = 10 - position WHERE playlist_id = ?").run(P(1))],
    ["an entry's ministry cleared locally", () => host.database().prepare("UPDATE playlist_songs SET group_id = NULL WHERE playlist_id = ?").run(P(2))],
    ["an entry added locally", () =>
      host.database().prepare("INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label) VALUES (?, ?, ?, 9, NULL, 'x')").run(P(2), SEC(3), S(2))],
    ["an entry removed locally", () => host.database().prepare("DELETE FROM playlist_songs WHERE playlist_id = ? AND song_id = ?").run(P(1), S(2))],
    // Re-applying a main row cascades away (or clears) unchanged links, which must be written again.
    ["a song changed on the backend", () => touch(backend.tables.songs[0])],
    ["a ministry changed on the backend", () => touch(backend.tables.groups[0])],
    ["a service changed on the backend", () => touch(backend.tables.playlists[0])],
    ["a song and a service changed on the backend", () => (touch(backend.tables.songs[3]), touch(backend.tables.playlists[1]))],
  ])("after %s, one sync leaves the backend's links in the cache", async (_name, change) => {
    await sync();
    change();

    await sync();

    expect(localLinks()).toEqual(backendLinks());
    for (const p of [1, 2]) expect(entriesOf(p)).toEqual(backendEntriesOf(p));
  });

  it("rewrites only the services and links that differ", async () => {
    await sync();
    host.database().prepare("DELETE FROM song_groups WHERE song_id = ? AND group_id = ?").run(S(3), G(3));
    host.database().prepare("UPDATE playlist_songs SET section_label = 'mudou' WHERE playlist_id = ?").run(P(2));
    const from = host.calls.length;

    await sync();

    expect(written(from).slice(0, -1)).toEqual([
      ["INSERT OR REPLACE INTO song_groups (song_id, group_id) VALUES (?, ?)", [S(3), G(3)]],
      ["DELETE FROM playlist_songs WHERE playlist_id = ?", [P(2)]],
      ...backend.tables.playlist_songs
        .filter((e) => e["playlist_id"] === P(2))
        .map((e) => [
          "INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label) VALUES (?, ?, ?, ?, ?, ?)",
          [e["playlist_id"], e["section_id"], e["song_id"], e["position"], e["group_id"], e["section_label"]],
        ]),
    ]);
    expect(localLinks()).toEqual(backendLinks());
    expect(entriesOf(2)).toEqual(backendEntriesOf(2));
  });

  it("writes every link when the cache cannot be read beforehand", async () => {
    await sync();
    const lift = host.failWhen((c) => c.cmd === "db.select" && String(c.args["query"]).includes("JOIN"), "database is locked");
    const from = host.calls.length;

    await sync();
    lift();

    const queries = written(from).map(([query]) => query);
    expect(queries.filter((q) => q.startsWith("INSERT OR REPLACE INTO song_groups"))).toHaveLength(backendLinks().length);
    expect(queries.filter((q) => q.startsWith("DELETE FROM playlist_songs"))).toHaveLength(2);
    expect(localLinks()).toEqual(backendLinks());
  });
});

describe("failures", () => {
  const expired = { kind: "status" as const, status: 401, body: { code: "PGRST301", message: "JWT expired", details: null, hint: null } };
  const offline = { kind: "transport" as const, error: new TypeError("Failed to fetch") };

  it.each([
    ["an expired session on songs", { songs: expired }, "sync songs failed: JWT expired"],
    ["no network on groups", { groups: offline }, "sync groups failed: TypeError: Failed to fetch"],
    ["playlists before the link tables", { song_groups: expired, playlists: offline }, "sync playlists failed: TypeError: Failed to fetch"],
    ["song_groups before playlist_songs", { playlist_songs: expired, song_groups: expired }, "sync song_groups failed: JWT expired"],
    ["playlist_songs", { playlist_songs: offline }, "sync playlist_songs failed: TypeError: Failed to fetch"],
    ["songs first of all", { playlist_songs: offline, songs: offline }, "sync songs failed: TypeError: Failed to fetch"],
  ] as const)("%s: fails with the first table's message and changes nothing", async (_name, failing, message) => {
    await sync();
    touch(backend.tables.songs[1], { title: "mudou" });
    backend.tables.groups.push(group(7, ORG, { updated_at: new Date().toISOString() }));
    const before = snapshot();
    for (const [table, failure] of Object.entries(failing)) backend.fail(table as keyof BackendTables, failure);

    await expect(sync()).rejects.toThrow(message);

    expect(snapshot()).toEqual(before);
    // All five reads were sent, at once, before any answer was examined.
    expect(backend.requests.slice(5).map((r) => r.table).sort()).toEqual(
      ["groups", "playlist_songs", "playlists", "song_groups", "songs"],
    );
  });

  it("stops at a link whose song is missing locally, keeping what was written", async () => {
    await sync();
    const recorded = lastSync();
    // This client removed song 3 locally; the backend still links it.
    const db = await getDb();
    await db.execute(DELETE_SONG, [S(3)]);
    touch(backend.tables.songs[0]);
    backend.tables.groups.push(group(7, ORG, { updated_at: new Date().toISOString() }));
    touch(backend.tables.playlists[1], { name: "Culto da noite" });

    await expect(sync()).rejects.toThrow("FOREIGN KEY constraint failed");

    expect(local("SELECT name FROM groups WHERE id = ?", G(7))).toEqual([{ name: "Ministério 7" }]);
    expect(local("SELECT name FROM playlists WHERE id = ?", P(2))).toEqual([{ name: "Culto da noite" }]);
    // Song 1 was re-applied (its links cascaded away) and its links put back
    // before the failing one; service 2 was re-applied, and its entries,
    // which come later, are still missing.
    expect(local("SELECT group_id FROM song_groups WHERE song_id = ? ORDER BY group_id", S(1))).toEqual([
      { group_id: G(1) },
      { group_id: G(2) },
    ]);
    expect(local("SELECT COUNT(*) n FROM playlist_songs WHERE playlist_id = ?", P(2))).toEqual([{ n: 0 }]);
    expect(lastSync()).toBe(recorded);
  });

  it("needs foreign keys on: a link to a missing ministry is refused too", async () => {
    backend.tables.song_groups.push({ song_id: S(2), group_id: G(9) });

    await expect(sync()).rejects.toThrow("FOREIGN KEY constraint failed");
    expect(lastSync()).toBeUndefined();
  });
});

describe("overlapping runs", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

  it("runs a second sync of the same organisation after the first ends", async () => {
    const release = backend.hold();
    const first = sync();
    await settle();
    expect(backend.requests).toHaveLength(5);

    touch(backend.tables.songs[0], { title: "mudou no meio" });
    const second = sync();
    await settle();
    expect(backend.requests).toHaveLength(5);

    release();
    await Promise.all([first, second]);

    expect(backend.requests).toHaveLength(10);
    const secondSince = backend.requests[5 + backend.requests.slice(5).findIndex((r) => r.table === "songs")]!;
    expect(secondSince.params.get("updated_at")).not.toBe("gte.1970-01-01T00:00:00Z");
    expect(local("SELECT title FROM songs WHERE id = ?", S(1))).toEqual([{ title: "mudou no meio" }]);
    expect(local("SELECT COUNT(*) n FROM playlist_songs")).toEqual([{ n: 5 }]);
  });

  it("still runs the waiting sync when the running one fails", async () => {
    const release = backend.hold();
    const lift = backend.fail("songs", { kind: "transport", error: new TypeError("Failed to fetch") });
    const first = sync();
    const firstDone = first.catch((err: Error) => err.message);
    await settle();
    const second = sync();
    await settle();
    lift();
    release();

    expect(await firstDone).toBe("sync songs failed: TypeError: Failed to fetch");
    await second;
    expect(lastSync()).toBeDefined();
  });

  it("does not hold back a sync of another organisation", async () => {
    const release = backend.hold();
    const first = sync();
    const other = syncOrg(OTHER_ORG, backend.client);
    await settle();
    expect(backend.requests).toHaveLength(10);
    release();
    await Promise.all([first, other]);
    expect(local("SELECT COUNT(*) n FROM songs WHERE org_id = ?", OTHER_ORG)).toEqual([{ n: 1 }]);
  });
});
