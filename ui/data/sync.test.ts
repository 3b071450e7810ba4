import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";
import { createFakeBackend } from "../test/fakeBackend";
import type { BackendRow, BackendTables, FakeBackend } from "../test/fakeBackend";
import { UPSERT_SONG, UPSERT_SONG_GROUP } from "./statements";
import { CLOCK_MARGIN_MS } from "./sync";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

// The process-wide client stands for the recorded backend of the running test.
vi.mock("./client", () => ({
  get backend() {
    return { client: backend.client };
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

let syncOrg: typeof import("./sync").syncOrg;
let deleteFromCache: typeof import("./orgQueue").deleteFromCache;
let host: HostDouble;
let backend: FakeBackend;

// Each test starts as a new run, before the cache's shared handle is opened.
beforeEach(async () => {
  vi.resetModules();
  ({ syncOrg } = await import("./sync"));
  ({ deleteFromCache } = await import("./orgQueue"));
  host = createHostDouble();
  vi.mocked(invoke).mockImplementation(host.invoke);
  backend = createFakeBackend(seed());
});

afterEach(() => {
  vi.useRealTimers();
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

const entriesOf = (p: number) => local("SELECT * FROM playlist_songs WHERE playlist_id = ? ORDER BY position, section_id", P(p));
const backendEntriesOf = (p: number) =>
  backend.tables.playlist_songs.filter((e) => e["playlist_id"] === P(p)).sort((a, b) => Number(a["position"]) - Number(b["position"]));

// A change on the backend, stamped by the backend's clock.
function touch(row: BackendRow | undefined, changes: BackendRow = {}): void {
  if (!row) throw new Error("fixture row missing");
  Object.assign(row, changes, { updated_at: backend.now() });
}

// The requests of the reads, without the clock read.
const reads = (from = 0) => backend.requests.slice(from).filter((r) => !r.table.startsWith("rpc/"));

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

  it("reads the backend's clock, then asks for the columns in order, in pages in a stable order, everything since the epoch", async () => {
    await sync();

    expect(backend.requests[0]!.table).toBe("rpc/server_time");
    const byTable = Object.fromEntries(reads().map((r) => [r.table, Object.fromEntries(r.params)]));
    const page = { offset: "0", limit: "1000" };
    expect(byTable).toEqual({
      songs: {
        select: "id,org_id,youtube_url,title,artist,thumbnail_url,duration_seconds,song_type,created_at,updated_at",
        org_id: `eq.${ORG}`,
        updated_at: "gte.1970-01-01T00:00:00Z",
        order: "id.asc",
        ...page,
      },
      groups: { select: "id,org_id,name,color_index,updated_at", org_id: `eq.${ORG}`, updated_at: "gte.1970-01-01T00:00:00Z", order: "id.asc", ...page },
      playlists: {
        select: "id,org_id,name,scheduled_at,scheduled_end,created_at,updated_at",
        org_id: `eq.${ORG}`,
        updated_at: "gte.1970-01-01T00:00:00Z",
        order: "id.asc",
        ...page,
      },
      song_groups: { select: "song_id,group_id,songs!inner(org_id)", "songs.org_id": `eq.${ORG}`, order: "song_id.asc,group_id.asc", ...page },
      playlist_songs: {
        select: "playlist_id,section_id,song_id,position,group_id,section_label,playlists!inner(org_id)",
        "playlists.org_id": `eq.${ORG}`,
        order: "playlist_id.asc,section_id.asc,song_id.asc",
        ...page,
      },
    });
    // A first sync reads everything: no separate read of the ids.
    expect(backend.requests).toHaveLength(6);
  });

  it("records the backend's time before every read, a margin earlier, whatever the local clock says", async () => {
    // The local clock runs ten minutes ahead of the backend's.
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.now() + 10 * 60_000);
    let clockAt = "";
    let firstReadAt = "";
    backend.onRequest = (r) => {
      if (r.table === "rpc/server_time") clockAt = backend.now();
      else if (!firstReadAt) firstReadAt = backend.now();
    };
    // The backend reads its clock well after the reads have arrived.
    backend.slow("rpc/server_time", 200);

    await sync();

    const recorded = lastSync()!;
    expect(recorded).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    // The clock is asked beside the reads: the mark, with its margin, lies
    // before the first read reached the backend, and earlier than the clock's
    // own time by no more than about its round trip.
    const answered = Date.parse(recorded) + CLOCK_MARGIN_MS;
    expect(answered).toBeLessThanOrEqual(Date.parse(firstReadAt));
    expect(answered).toBeGreaterThanOrEqual(Date.parse(clockAt) - 1000);
  });

  it("uses the process-wide client when none is given", async () => {
    await syncOrg(ORG);
    expect(backend.requests).toHaveLength(6);
    expect(local("SELECT COUNT(*) n FROM songs")).toEqual([{ n: 4 }]);
  });

  it("reads only what changed since the recorded time on the next run", async () => {
    await sync();
    const recorded = lastSync()!;
    await sync();

    const songsRead = backend.requests.filter((r) => r.table === "songs" && r.params.has("updated_at"));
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

  it("removes the songs, ministries and services deleted on the backend, and nothing of another organisation", async () => {
    await sync();
    await syncOrg(OTHER_ORG, backend.client);
    backend.tables.songs = backend.tables.songs.filter((s) => s["id"] !== S(4) && s["id"] !== S(9));
    backend.tables.groups = backend.tables.groups.filter((g) => g["id"] !== G(3));
    backend.tables.playlists = backend.tables.playlists.filter((p) => p["id"] !== P(1));
    backend.tables.song_groups = backend.tables.song_groups.filter((l) => l["song_id"] !== S(4) && l["group_id"] !== G(3));
    backend.tables.playlist_songs = backend.tables.playlist_songs
      .filter((e) => e["playlist_id"] !== P(1) && e["song_id"] !== S(4))
      .map((e) => (e["group_id"] === G(3) ? { ...e, group_id: null } : e));
    const from = host.calls.length;

    await sync();

    expect(local("SELECT id FROM songs WHERE org_id = ? ORDER BY id", ORG)).toEqual([{ id: S(1) }, { id: S(2) }, { id: S(3) }]);
    expect(local("SELECT id FROM groups WHERE org_id = ? ORDER BY id", ORG)).toEqual([{ id: G(1) }, { id: G(2) }]);
    expect(local("SELECT id FROM playlists WHERE org_id = ? ORDER BY id", ORG)).toEqual([{ id: P(2) }]);
    expect(localLinks()).toEqual(backendLinks());
    expect(local("SELECT * FROM playlist_songs WHERE playlist_id = ?", P(2))).toEqual([entry(2, 3, 1, 1, null, null)]);
    // The other organisation's song stays until that organisation syncs.
    expect(local("SELECT id FROM songs WHERE org_id = ?", OTHER_ORG)).toEqual([{ id: S(9) }]);
    // Audio files are left to the start-up sweep.
    expect(host.calls.slice(from).filter((c) => c.cmd.startsWith("fs."))).toEqual([]);
    // The ids were read in pages in a stable order.
    expect(reads(0).filter((r) => r.params.get("select") === "id").map((r) => [r.table, r.params.get("order")])).toEqual([
      ["songs", "id.asc"],
      ["groups", "id.asc"],
      ["playlists", "id.asc"],
    ]);
  });

  it("makes each service's entries the backend's, also for a service left without any", async () => {
    await sync();
    // Service 1 lost every entry on the backend; service 2 got a new order.
    backend.tables.playlist_songs = [entry(2, 3, 1, 0, 3, null), entry(2, 4, 2, 1, null, "Final"), entry(9, 9, 9, 0, 9, "x")];

    await sync();

    expect(local("SELECT song_id FROM playlist_songs WHERE playlist_id = ?", P(1))).toEqual([]);
    expect(local("SELECT * FROM playlist_songs WHERE playlist_id = ? ORDER BY position", P(2))).toEqual([
      entry(2, 3, 1, 0, 3, null),
      entry(2, 4, 2, 1, null, "Final"),
    ]);
  });

  it("removes a link removed on the backend whose song and ministry did not change", async () => {
    await sync();
    backend.tables.song_groups = backend.tables.song_groups.filter((l) => !(l["song_id"] === S(1) && l["group_id"] === G(2)));

    await sync();

    expect(localLinks()).toEqual(backendLinks());
  });
});

describe("misses nothing", () => {
  it("brings a row changed while a run is under way with the next run", async () => {
    await sync();
    // The change lands right after the songs were read, before the run writes.
    backend.onRequest = (r) => {
      if (r.table === "songs" && r.params.has("updated_at"))
        queueMicrotask(() => touch(backend.tables.songs[0], { title: "mudou durante a leitura" }));
    };
    await sync();
    expect(local("SELECT title FROM songs WHERE id = ?", S(1))).toEqual([{ title: "Canção 1" }]);
    backend.onRequest = null;

    await sync();

    expect(local("SELECT title FROM songs WHERE id = ?", S(1))).toEqual([{ title: "mudou durante a leitura" }]);
  });

  it("loses nothing with a local clock ten minutes ahead", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.now() + 10 * 60_000);
    await sync();
    await sync();
    backend.advance(60_000);
    touch(backend.tables.songs[1], { title: "um minuto depois" });
    touch(backend.tables.playlists[1], { name: "Culto da noite" });
    backend.tables.groups.push(group(7, ORG, { updated_at: backend.now() }));

    await sync();

    expect(local("SELECT title FROM songs WHERE id = ?", S(2))).toEqual([{ title: "um minuto depois" }]);
    expect(local("SELECT name FROM playlists WHERE id = ?", P(2))).toEqual([{ name: "Culto da noite" }]);
    expect(local("SELECT name FROM groups WHERE id = ?", G(7))).toEqual([{ name: "Ministério 7" }]);
  });
});

describe("link rows already in the cache", () => {
  // Every statement the sync sent to the host, as [query, values].
  function written(from: number): [string, unknown[]][] {
    return host.calls
      .slice(from)
      .flatMap((c) =>
        c.cmd === "db.execute_batch"
          ? (c.args["statements"] as { query: string; values?: unknown[]; rows?: unknown[][] }[]).flatMap((st) =>
              (st.rows ?? [st.values!]).map((values) => [st.query, values] as [string, unknown[]]),
            )
          : c.cmd === "db.execute"
            ? [[c.args["query"] as string, c.args["values"] as unknown[]] as [string, unknown[]]]
            : [],
      );
  }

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
        // In the read's own order: section, then song.
        .sort((a, b) => `${a["section_id"]}${a["song_id"]}`.localeCompare(`${b["section_id"]}${b["song_id"]}`))
        .map((e) => [
          "INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label) VALUES (?, ?, ?, ?, ?, ?)",
          [e["playlist_id"], e["section_id"], e["song_id"], e["position"], e["group_id"], e["section_label"]],
        ]),
    ]);
    expect(localLinks()).toEqual(backendLinks());
    expect(entriesOf(2)).toEqual(backendEntriesOf(2));
  });

  it("writes the changed rows in place, leaving their links and entries alone", async () => {
    await sync();
    touch(backend.tables.songs[0], { title: "Outro título" });
    touch(backend.tables.groups[0], { name: "Outro nome" });
    touch(backend.tables.playlists[0], { name: "Outro culto" });
    const from = host.calls.length;

    await sync();

    expect(written(from).map(([query]) => query.split(" (")[0])).toEqual([
      "INSERT INTO songs",
      "INSERT INTO groups",
      "INSERT INTO playlists",
      "INSERT OR REPLACE INTO sync_metadata",
    ]);
    expect(localLinks()).toEqual(backendLinks());
    for (const p of [1, 2]) expect(entriesOf(p)).toEqual(backendEntriesOf(p));
  });

  it("fails without writing when the cache cannot be read beforehand", async () => {
    await sync();
    touch(backend.tables.songs[1], { title: "mudou" });
    const before = snapshot();
    const lift = host.failWhen((c) => c.cmd === "db.select" && String(c.args["query"]).includes("JOIN"), "database is locked");

    await expect(sync()).rejects.toThrow("database is locked");
    lift();

    expect(snapshot()).toEqual(before);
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
    backend.tables.groups.push(group(7, ORG, { updated_at: backend.now() }));
    const before = snapshot();
    for (const [table, failure] of Object.entries(failing)) backend.fail(table as keyof BackendTables, failure);

    await expect(sync()).rejects.toThrow(message);

    expect(snapshot()).toEqual(before);
    // Every read was sent, at once, before any answer was examined.
    expect([...new Set(reads(6).map((r) => r.table))].sort()).toEqual(["groups", "playlist_songs", "playlists", "song_groups", "songs"]);
  });

  it("fails with the clock's message and writes nothing when the backend's clock cannot be read", async () => {
    await sync();
    const before = snapshot();
    const writes = () => host.calls.filter((c) => c.cmd === "db.execute_batch").length;
    const written = writes();
    backend.fail("rpc/server_time" as keyof BackendTables, offline);

    await expect(sync()).rejects.toThrow("sync server_time failed: TypeError: Failed to fetch");

    expect(snapshot()).toEqual(before);
    expect(writes()).toBe(written);
  });

  it("writes all or nothing: a failing statement leaves every service with its old entries", async () => {
    await sync();
    touch(backend.tables.songs[0], { title: "mudou" });
    touch(backend.tables.playlists[0], { name: "mudou" });
    // Service 2 gets new entries, one of them twice: its insert fails on the
    // entries' key, after service 2's old entries were deleted.
    backend.tables.playlist_songs = backend.tables.playlist_songs
      .filter((e) => e["playlist_id"] !== P(2))
      .concat([entry(2, 5, 2, 0, null, "Nova"), entry(2, 5, 3, 1, null, "Nova"), entry(2, 5, 3, 1, null, "Nova")]);
    const before = snapshot();

    await expect(sync()).rejects.toThrow("UNIQUE constraint failed");

    expect(snapshot()).toEqual(before);
    expect(host.calls.filter((c) => c.cmd === "db.execute_batch").at(-1)!.args["atomic"]).toBe(true);
  });

  it("removes nothing when the session ends during the reads and the backend answers as to a stranger", async () => {
    await sync();
    const before = snapshot();
    // The clock is read as a member; the session is refused from the first
    // read on: every read is answered with no rows, and the clock asked again
    // is refused to a stranger.
    let refused = false;
    let clockReads = 0;
    backend.onRequest = (r) => {
      if (r.table.startsWith("rpc/")) {
        if (++clockReads === 2 && refused) {
          backend.fail("rpc/server_time" as keyof BackendTables, {
            kind: "status",
            status: 401,
            body: { code: "42501", message: "permission denied for function server_time", details: null, hint: null },
          });
        }
        return;
      }
      if (refused) return;
      refused = true;
      for (const table of Object.keys(backend.tables) as (keyof BackendTables)[]) backend.tables[table] = [];
    };

    await expect(sync()).rejects.toThrow("sync session check failed: permission denied for function server_time");

    expect(snapshot()).toEqual(before);
  });

  it("leaves links and services naming a row the cache lacks for the next run, with one log line", async () => {
    await sync();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // Ministry 7 reaches the backend after the ministries were read, before
    // the links were: a link and a section entry name it.
    let arrived = false;
    backend.onRequest = (r) => {
      if (r.table !== "song_groups" || arrived) return;
      arrived = reads().some((q) => q.table === "groups" && q.params.has("updated_at"));
      if (!arrived) return;
      backend.tables.groups.push(group(7, ORG, { updated_at: backend.now() }));
      backend.tables.song_groups.push({ song_id: S(4), group_id: G(7) });
      backend.tables.playlist_songs.push(entry(2, 7, 2, 2, 7, "Novo"));
    };
    touch(backend.tables.songs[1], { title: "mudou" });
    backend.tables.song_groups.push({ song_id: S(4), group_id: G(2) });

    await sync();

    expect(arrived).toBe(true);
    // The rest of the run is written; service 2 keeps its old entries whole.
    expect(local("SELECT title FROM songs WHERE id = ?", S(2))).toEqual([{ title: "mudou" }]);
    expect(local("SELECT group_id FROM song_groups WHERE song_id = ?", S(4))).toEqual([{ group_id: G(2) }]);
    expect(local("SELECT COUNT(*) n FROM groups WHERE id = ?", G(7))).toEqual([{ n: 0 }]);
    expect(local("SELECT song_id FROM playlist_songs WHERE playlist_id = ? ORDER BY position", P(2))).toEqual([
      { song_id: S(4) },
      { song_id: S(1) },
    ]);
    expect(warn.mock.calls).toEqual([
      [
        "[syncOrg] deixados para a próxima sincronização (música, ministério ou culto ainda fora do cache): 1 vínculo(s) de ministério, 1 culto(s)",
      ],
    ]);

    backend.onRequest = null;
    await sync();

    expect(local("SELECT name FROM groups WHERE id = ?", G(7))).toEqual([{ name: "Ministério 7" }]);
    expect(localLinks()).toEqual(backendLinks());
    expect(entriesOf(2)).toEqual(backendEntriesOf(2));
    expect(warn).toHaveBeenCalledTimes(1);
  });
});

describe("pages", () => {
  // An organisation larger than a few pages of three rows.
  function grow(): void {
    for (let n = 10; n < 24; n++) {
      backend.tables.songs.push(song(n));
      backend.tables.song_groups.push({ song_id: S(n), group_id: G(1 + (n % 3)) });
      backend.tables.playlist_songs.push(entry(1, 6, n, n, null, "Extra"));
    }
  }

  beforeEach(() => {
    backend.maxRows = 3;
    grow();
  });

  it("reads every page of every read to the last one, each page starting on the row before", async () => {
    await sync();

    expect(local("SELECT COUNT(*) n FROM songs WHERE org_id = ?", ORG)).toEqual([{ n: 18 }]);
    expect(localLinks()).toEqual(backendLinks());
    expect(entriesOf(1)).toEqual(backendEntriesOf(1));
    const songPages = reads().filter((r) => r.table === "songs").map((r) => [r.params.get("offset"), r.params.get("limit")]);
    // 18 songs; the server answers 3 rows a page: starts 0, 2, 4, ... 16.
    expect(songPages).toEqual([["0", "1000"], ...[2, 4, 6, 8, 10, 12, 14, 16].map((o) => [String(o), "3"])]);
  });

  it("starts a read over when rows ahead of a page's start vanish between two pages", async () => {
    await sync();
    let once = true;
    backend.onRequest = (r) => {
      // Between the first and the later pages of the ids, another member
      // deletes two songs near the start.
      if (r.table === "songs" && r.params.get("select") === "id" && r.params.get("offset") === "2" && once) {
        once = false;
        backend.tables.songs = backend.tables.songs.filter((s) => s["id"] !== S(1) && s["id"] !== S(2));
      }
    };

    const from = backend.requests.length;
    await sync();

    // The id read started over once.
    const firstPages = reads(from).filter((r) => r.table === "songs" && r.params.get("select") === "id" && r.params.get("offset") === "0");
    expect(firstPages).toHaveLength(2);
    expect(local("SELECT id FROM songs WHERE org_id = ? ORDER BY id", ORG)).toEqual(
      backend.tables.songs.filter((s) => s["org_id"] === ORG).map((s) => ({ id: s["id"] })).sort((a, b) => String(a.id).localeCompare(String(b.id))),
    );
  });

  it.each([
    ["rows keep vanishing under the pages", "as páginas mudaram durante a leitura"],
    ["a later page fails", "TypeError: Failed to fetch"],
  ])("fails without writing anything when %s", async (what, message) => {
    await sync();
    touch(backend.tables.songs[0], { title: "mudou" });
    const before = snapshot();
    backend.onRequest = (r) => {
      if (r.table !== "songs" || r.params.get("offset") === "0") return;
      if (what.startsWith("rows")) backend.tables.songs.shift();
      else backend.fail("songs", { kind: "transport", error: new TypeError("Failed to fetch") });
    };

    await expect(sync()).rejects.toThrow(`sync songs failed: ${message}`);

    expect(snapshot()).toEqual(before);
  });
});

describe("large steps sent ahead", () => {
  // 600 songs each in ministry 1: the songs and the links are large steps.
  function grow(): void {
    for (let n = 100; n < 700; n++) {
      backend.tables.songs.push(song(n));
      backend.tables.song_groups.push({ song_id: S(n), group_id: G(1) });
    }
  }
  const callsOf = (cmd: string) => host.calls.filter((c) => c.cmd === cmd);

  beforeEach(grow);

  it("carries the songs to the host while the links are still read, and writes every step in the one batch", async () => {
    let linksAsked = 0;
    let songsStaged = 0;
    backend.onRequest = (r) => {
      if (r.table === "song_groups" && !linksAsked) linksAsked = performance.now();
    };
    backend.slow("song_groups", 150);
    vi.mocked(invoke).mockImplementation((cmd, args) => {
      if (cmd === "db.stage_batch" && !songsStaged) songsStaged = performance.now();
      return host.invoke(cmd, args);
    });

    await sync();

    expect(songsStaged).toBeGreaterThan(0);
    expect(songsStaged).toBeLessThan(linksAsked + 150);
    const parts = callsOf("db.stage_batch").map((c) => c.args["statements"] as { query: string; rows: unknown[] }[]);
    // In parts of 500 statements, named in order by the one write.
    expect(parts.map((p) => p.map((item) => [item.query, item.rows.length]))).toEqual([
      [[UPSERT_SONG, 500]],
      [[UPSERT_SONG, 104]],
      [[UPSERT_SONG_GROUP, 500]],
      [[UPSERT_SONG_GROUP, 104]],
    ]);
    const batch = callsOf("db.execute_batch").at(-1)!.args["statements"] as Record<string, unknown>[];
    // The double numbers the parts 1, 2, ... as they come.
    expect(batch.filter((item) => "staged" in item)).toEqual(parts.map((_p, i) => ({ staged: i + 1 })));
    expect(local("SELECT COUNT(*) n FROM songs WHERE org_id = ?", ORG)).toEqual([{ n: 604 }]);
    expect(localLinks()).toEqual(backendLinks());
    expect(entriesOf(1)).toEqual(backendEntriesOf(1));
  });

  it("forgets the steps sent ahead and writes nothing when a read fails after them", async () => {
    backend.slow("playlist_songs", 100);
    backend.fail("playlist_songs", { kind: "transport", error: new TypeError("Failed to fetch") });

    await expect(sync()).rejects.toThrow("sync playlist_songs failed: TypeError: Failed to fetch");

    expect(local("SELECT COUNT(*) n FROM songs")).toEqual([{ n: 0 }]);
    expect(callsOf("db.execute_batch")).toEqual([]);
    const handles = () => callsOf("db.drop_staged").map((c) => c.args["staged"]);
    await vi.waitFor(() => expect(handles()).toHaveLength(callsOf("db.stage_batch").length));
    expect(handles().length).toBeGreaterThan(0);
  });

  it("undoes the whole write when a row of a step sent ahead fails", async () => {
    await sync();
    const before = snapshot();
    for (const s of backend.tables.songs) touch(s, { title: "mudou" });
    touch(backend.tables.songs[300], { title: null });

    await expect(sync()).rejects.toThrow("NOT NULL constraint failed: songs.title");

    expect(snapshot()).toEqual(before);
  });

  it("asks the backend again whether it still talks to a member before links removed in a step sent ahead", async () => {
    await sync();
    backend.tables.song_groups = backend.tables.song_groups.filter((l) => Number(String(l["song_id"]).slice(-3)) < 100);
    const from = backend.requests.length;

    await sync();

    expect(backend.requests.slice(from).filter((r) => r.table === "rpc/server_time")).toHaveLength(2);
    expect(localLinks()).toEqual(backendLinks());
  });
});

describe("local deletions", () => {
  it("wait for a sync that read before them, which therefore cannot write the row back", async () => {
    await sync();
    touch(backend.tables.songs[3], { title: "lido antes da exclusão" });
    // The sync's writes wait until the screen has deleted the song.
    let releaseWrites!: () => void;
    const writesHeld = new Promise<void>((resolve) => (releaseWrites = resolve));
    let writing = false;
    vi.mocked(invoke).mockImplementation(async (cmd, args) => {
      if (cmd === "db.execute_batch") {
        writing = true;
        await writesHeld;
      }
      return host.invoke(cmd, args);
    });

    const running = sync();
    await vi.waitFor(() => expect(writing).toBe(true));
    // Deleted on the backend, then locally by the screen.
    backend.tables.songs = backend.tables.songs.filter((s) => s["id"] !== S(4));
    const deleted = deleteFromCache(ORG, "songs", S(4));
    await new Promise((resolve) => setTimeout(resolve, 20));
    releaseWrites();
    await Promise.all([running, deleted]);

    expect(local("SELECT COUNT(*) n FROM songs WHERE id = ?", S(4))).toEqual([{ n: 0 }]);
    const order = host.calls.map((c) => (c.cmd === "db.execute" ? String(c.args["query"]) : c.cmd)).filter((c) => c === "db.execute_batch" || c.startsWith("DELETE"));
    expect(order.slice(-2)).toEqual(["db.execute_batch", "DELETE FROM songs WHERE id = ?"]);
  });
});

describe("overlapping runs", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

  it("runs a second sync of the same organisation after the first ends", async () => {
    const release = backend.hold();
    const first = sync();
    // The clock and the five reads, all held.
    await vi.waitFor(() => expect(backend.requests).toHaveLength(6));

    touch(backend.tables.songs[0], { title: "mudou no meio" });
    const second = sync();
    await settle();
    expect(backend.requests).toHaveLength(6);

    release();
    await Promise.all([first, second]);

    // A first run of six requests, then a run that also reads the ids.
    expect(backend.requests).toHaveLength(6 + 9);
    const secondSince = reads(6).find((r) => r.table === "songs" && r.params.has("updated_at"))!;
    expect(secondSince.params.get("updated_at")).not.toBe("gte.1970-01-01T00:00:00Z");
    expect(local("SELECT title FROM songs WHERE id = ?", S(1))).toEqual([{ title: "mudou no meio" }]);
    expect(local("SELECT COUNT(*) n FROM playlist_songs")).toEqual([{ n: 5 }]);
  });

  it("still runs the waiting sync when the running one fails", async () => {
    const release = backend.hold();
    const lift = backend.fail("songs", { kind: "transport", error: new TypeError("Failed to fetch") });
    // The songs fail until the second run sends its first request (the
    // first run sends six).
    backend.onRequest = () => {
      if (backend.requests.length === 7) lift();
    };
    const first = sync();
    const firstDone = first.catch((err: Error) => err.message);
    await settle();
    const second = sync();
    await settle();
    release();

    expect(await firstDone).toBe("sync songs failed: TypeError: Failed to fetch");
    await second;
    expect(lastSync()).toBeDefined();
  });

  it("does not hold back a sync of another organisation", async () => {
    const release = backend.hold();
    const first = sync();
    const other = syncOrg(OTHER_ORG, backend.client);
    await vi.waitFor(() => expect(backend.requests.filter((r) => r.table === "rpc/server_time")).toHaveLength(2));
    release();
    await Promise.all([first, other]);
    expect(local("SELECT COUNT(*) n FROM songs WHERE org_id = ?", OTHER_ORG)).toEqual([{ n: 1 }]);
  });
});
