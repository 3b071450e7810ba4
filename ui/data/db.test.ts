import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";
import type { SqlStatement } from "./db";
import * as statements from "./statements";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

type Cache = typeof import("./db");
let getDb: Cache["getDb"];
let getLastSync: Cache["getLastSync"];
let setLastSync: Cache["setLastSync"];
let subscribeCacheRebuilt: Cache["subscribeCacheRebuilt"];
let cacheRebuiltThisRun: Cache["cacheRebuiltThisRun"];
let cacheChanges: Cache["cacheChanges"];
let STALE_HANDLE_MESSAGE: Cache["STALE_HANDLE_MESSAGE"];
let host: HostDouble;

// Each test starts as a new run, before the shared handle is opened.
beforeEach(async () => {
  vi.resetModules();
  ({ getDb, getLastSync, setLastSync, subscribeCacheRebuilt, cacheRebuiltThisRun, cacheChanges, STALE_HANDLE_MESSAGE } = await import("./db"));
  host = createHostDouble();
  vi.mocked(invoke).mockImplementation(host.invoke);
});

afterEach(() => host.dispose());

const commands = () => host.calls.map((c) => c.cmd);

describe("getDb", () => {
  it("opens once, with one call, for callers arriving together", async () => {
    const [a, b] = await Promise.all([getDb(), getDb()]);
    const c = await getDb();

    expect(a).toBe(b);
    expect(c).toBe(a);
    // The first screen waits for this opening: one round trip, nothing after the load.
    expect(commands()).toEqual(["db.load"]);
    expect(host.calls[0]!.args).toEqual({ db: "sqlite:harmonela.db" });
  });

  it("remembers a failure of the load for the whole run", async () => {
    const message = "while executing migration 4: boom";
    const lift = host.failWhen((call) => call.cmd === "db.load", message);

    await expect(getDb()).rejects.toThrow(message);
    lift();
    await expect(getDb()).rejects.toThrow(message);
    expect(commands().filter((c) => c === "db.load")).toHaveLength(1);
  });
});

describe("a cache made anew by the host", () => {
  const KEPT = "/config/com.harmonela.app/harmonela.db.danificado-20261218-143005";
  const NOTICE = "cópia local refeita: " + KEPT;

  afterEach(() => vi.restoreAllMocks());

  // The host's side: once it has remade the file, every call answers the
  // notice until a load has answered it once.
  function remakeNow(): void {
    let told = false;
    host.failWhen((call) => {
      if (told) return false;
      if (call.cmd === "db.load") told = true;
      return true;
    }, NOTICE);
  }

  function watch(): string[] {
    const heard: string[] = [];
    subscribeCacheRebuilt((kept) => heard.push(kept));
    return heard;
  }

  it("at the load: told once, with the kept file in the log, and the handle opens on the new file", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    remakeNow();
    const heard = watch();

    const [a, b] = await Promise.all([getDb(), getDb()]);
    expect(a).toBe(b);
    expect(await a.select(statements.SELECT_SYNC_VALUE, ["last_sync_o"])).toEqual([]);
    expect(commands()).toEqual(["db.load", "db.load", "db.select"]);
    expect(heard).toEqual([KEPT]);
    expect(cacheRebuiltThisRun()).toBe(true);
    expect(warn.mock.calls.filter((c) => String(c[0]).startsWith("[getDb]") && String(c[0]).includes(KEPT))).toHaveLength(1);
    // A subscriber that comes later still hears of it.
    expect(watch()).toEqual([KEPT]);
  });

  it("on a later call: the old handle writes nothing more, and the next getDb opens the new file", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const heard = watch();
    const old = await getDb();
    expect(cacheRebuiltThisRun()).toBe(false);
    remakeNow();

    await expect(old.select(statements.SELECT_SYNC_VALUE, ["last_sync_o"])).rejects.toThrow(NOTICE);
    // As a sync that read its mark in the old file and writes afterwards.
    const before = host.calls.length;
    await expect(old.executeBatch([{ query: statements.UPSERT_SYNC_VALUE, values: ["last_sync_o", "t"] }])).rejects.toThrow(
      STALE_HANDLE_MESSAGE,
    );
    expect(host.calls.length).toBe(before);

    const fresh = await getDb();
    expect(fresh).not.toBe(old);
    await fresh.execute(statements.UPSERT_SYNC_VALUE, ["last_sync_o", "t"]);
    expect(host.database().prepare("SELECT value FROM sync_metadata").all()).toEqual([{ value: "t" }]);
    expect(heard).toEqual([KEPT]);
    expect(commands().slice(-3)).toEqual(["db.load", "db.load", "db.execute"]);
  });

  it("calls in flight that all hear of the same remaking tell it once", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const heard = watch();
    const old = await getDb();
    remakeNow();

    const answers = await Promise.allSettled([old.select("SELECT 1"), old.select("SELECT 2")]);
    expect(answers.map((a) => a.status)).toEqual(["rejected", "rejected"]);
    expect(heard).toEqual([KEPT]);
  });
});

describe("the mark of the cache's contents", () => {
  const UPSERT = { query: statements.UPSERT_SYNC_VALUE, values: ["last_sync_o", "t"] };
  it.each<[string, (db: Awaited<ReturnType<Cache["getDb"]>>) => Promise<unknown>]>([
    ["a statement", (db) => db.execute(UPSERT.query, UPSERT.values)],
    ["a batch", (db) => db.executeBatch([UPSERT])],
    ["an all-or-nothing batch", (db) => db.executeAtomically([UPSERT])],
    ["a write that fails", (db) => db.execute("INSERT INTO nowhere VALUES (1)").catch(() => {})],
  ])("moves while %s is on its way and once it has ended, never for a read", async (_name, write) => {
    const db = await getDb();
    const at = cacheChanges();
    await db.select(statements.SELECT_SYNC_VALUE, ["last_sync_o"]);
    expect(cacheChanges()).toBe(at);
    const running = write(db);
    const during = cacheChanges();
    expect(during).not.toBe(at);
    await running;
    expect(cacheChanges()).not.toBe(during);
    expect(cacheChanges()).not.toBe(at);
  });
});

describe("last-sync time", () => {
  it("is null before the first sync and exactly the stored text after, per organisation", async () => {
    expect(await getLastSync("org-a")).toBeNull();

    await setLastSync("org-a", "2026-03-01T10:00:00.123Z");
    await setLastSync("org-b", "2026-03-02T10:00:00.000Z");
    await setLastSync("org-a", "2026-03-03T08:30:00.456Z");

    expect(await getLastSync("org-a")).toBe("2026-03-03T08:30:00.456Z");
    expect(host.database().prepare("SELECT key, value FROM sync_metadata ORDER BY key").all()).toEqual([
      { key: "last_sync_org-a", value: "2026-03-03T08:30:00.456Z" },
      { key: "last_sync_org-b", value: "2026-03-02T10:00:00.000Z" },
    ]);
  });
});

describe("batched statements", () => {
  it("applies in order across several calls and stops at the first failure, keeping what was applied", async () => {
    const db = await getDb();
    const list: SqlStatement[] = [];
    for (let i = 0; i < 1200; i++) list.push({ query: statements.UPSERT_SYNC_VALUE, values: [`k${i}`, `v${i}`] });
    // A NOT NULL value refused at position 700, inside the second call.
    list[700] = { query: statements.UPSERT_SYNC_VALUE, values: ["k700", null] };

    await expect(db.executeBatch(list)).rejects.toThrow("NOT NULL constraint failed: sync_metadata.value");

    const keys = host.database().prepare("SELECT COUNT(*) n, MAX(CAST(substr(key, 2) AS INTEGER)) last FROM sync_metadata").get();
    expect(keys).toEqual({ n: 700, last: 699 });
    expect(commands().filter((c) => c === "db.execute_batch")).toHaveLength(2);
  });

  it("applies a long list all or nothing in one call", async () => {
    const db = await getDb();
    await db.execute(statements.UPSERT_SYNC_VALUE, ["k0", "before"]);
    const list: SqlStatement[] = [];
    for (let i = 0; i < 1200; i++) list.push({ query: statements.UPSERT_SYNC_VALUE, values: [`k${i}`, `v${i}`] });
    const failing = [...list];
    failing[1100] = { query: statements.UPSERT_SYNC_VALUE, values: ["k1100", null] };

    await expect(db.executeAtomically(failing)).rejects.toThrow("NOT NULL constraint failed: sync_metadata.value");
    expect(host.database().prepare("SELECT key, value FROM sync_metadata").all()).toEqual([{ key: "k0", value: "before" }]);

    await db.executeAtomically(list);
    expect(host.database().prepare("SELECT COUNT(*) n FROM sync_metadata").get()).toEqual({ n: 1200 });
    const batches = host.calls.filter((c) => c.cmd === "db.execute_batch");
    // The 1,200 statements of one text travel as one item of 1,200 rows.
    expect(batches.map((c) => [c.args["statements"], c.args["atomic"]])).toEqual([
      [[{ query: statements.UPSERT_SYNC_VALUE, rows: failing.map((st) => st.values) }], true],
      [[{ query: statements.UPSERT_SYNC_VALUE, rows: list.map((st) => st.values) }], true],
    ]);
  });

  it("packs each run of one text into rows, keeping the order of every statement", async () => {
    const db = await getDb();
    const upsert = (key: string, value: string): SqlStatement => ({ query: statements.UPSERT_SYNC_VALUE, values: [key, value] });
    const remove: SqlStatement = { query: "DELETE FROM sync_metadata WHERE key = ?", values: ["a"] };
    // "a" is written, removed and written again: applied out of order, it
    // would end missing or with its first value.
    await db.executeAtomically([upsert("a", "1"), upsert("b", "2"), remove, upsert("a", "3")]);

    expect(host.database().prepare("SELECT key, value FROM sync_metadata ORDER BY key").all()).toEqual([
      { key: "a", value: "3" },
      { key: "b", value: "2" },
    ]);
    expect(host.calls.filter((c) => c.cmd === "db.execute_batch").map((c) => c.args["statements"])).toEqual([
      [
        { query: statements.UPSERT_SYNC_VALUE, rows: [["a", "1"], ["b", "2"]] },
        remove,
        upsert("a", "3"),
      ],
    ]);
  });

  it("runs a staged part in its place between statements of its own text", async () => {
    const db = await getDb();
    const upsert = (key: string, value: string): SqlStatement => ({ query: statements.UPSERT_SYNC_VALUE, values: [key, value] });
    const part = await db.stage([upsert("a", "2"), upsert("b", "2")]);
    // Nothing is written until a batch names the part.
    expect(host.database().prepare("SELECT count(*) n FROM sync_metadata").get()).toEqual({ n: 0 });

    await db.executeAtomically([upsert("a", "1"), part, upsert("b", "3")]);

    expect(host.database().prepare("SELECT key, value FROM sync_metadata ORDER BY key").all()).toEqual([
      { key: "a", value: "2" },
      { key: "b", value: "3" },
    ]);
    expect(host.calls.filter((c) => c.cmd === "db.execute_batch").map((c) => c.args["statements"])).toEqual([
      [upsert("a", "1"), part, upsert("b", "3")],
    ]);
    // Used up by that batch.
    await expect(db.executeAtomically([part])).rejects.toThrow("unknown staged part");
  });

  it("sends nothing for an empty list", async () => {
    const db = await getDb();
    await db.executeBatch([]);
    expect(commands()).not.toContain("db.execute_batch");
  });
});

describe("statement catalogue", () => {
  // Every text must be valid against the schema the host's migrations build;
  // a misspelt column would otherwise surface only in the screen using it.
  const texts = Object.entries(statements as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === "string");

  it.each(texts)("%s prepares against the migrated schema", async (_name, text) => {
    await getDb();
    expect(() => host.database().prepare(text)).not.toThrow();
  });

  it("cascades a song deletion to its links and entries, and a ministry deletion to null entries", async () => {
    const db = await getDb();
    const t = "2026-03-01T10:00:00Z";
    await db.executeBatch([
      { query: statements.UPSERT_SONG, values: ["s1", "o", "u", "T", "A", null, null, "normal", t, t] },
      { query: statements.UPSERT_SONG, values: ["s2", "o", "u", "T", "A", null, null, "normal", t, t] },
      { query: statements.UPSERT_GROUP, values: ["g1", "o", "G", 0, t] },
      { query: statements.UPSERT_PLAYLIST, values: ["p1", "o", "P", t, t, t, t] },
      { query: statements.UPSERT_SONG_GROUP, values: ["s1", "g1"] },
      { query: statements.UPSERT_SONG_GROUP, values: ["s2", "g1"] },
      { query: statements.INSERT_PLAYLIST_SONG, values: ["p1", "sec", "s1", 0, "g1", null] },
      { query: statements.INSERT_PLAYLIST_SONG, values: ["p1", "sec", "s2", 1, "g1", null] },
    ]);

    await db.execute(statements.DELETE_SONG, ["s1"]);
    await db.execute(statements.DELETE_GROUP, ["g1"]);

    expect(await db.select(statements.SELECT_ALL_SONG_GROUPS)).toEqual([]);
    expect(await db.select(statements.SELECT_PLAYLIST_SONGS_IN_ORDER, ["p1"])).toEqual([
      { playlist_id: "p1", section_id: "sec", song_id: "s2", position: 1, group_id: null, section_label: null },
    ]);
  });
});
