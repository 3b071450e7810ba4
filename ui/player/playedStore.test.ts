import { beforeEach, describe, expect, it, vi } from "vitest";
import { PLAYED_KEY, parsePlayed } from "./playedStore";

const A = "c0000000-0000-4000-8000-00000000000a";
const B = "c0000000-0000-4000-8000-00000000000b";

describe("stored played marks", () => {
  it.each([
    ["missing", null, {}],
    ["not JSON", "{nope", {}],
    ["a number", "3", {}],
    ["a text", '"abc"', {}],
    ["null", "null", {}],
    ["an array", '["s1"]', {}],
    ["an object of lists", JSON.stringify({ [A]: ["s1", "s2"], [B]: [] }), { [A]: ["s1", "s2"], [B]: [] }],
    // One damaged service costs only itself; the others keep their marks.
    ["a service holding a text", JSON.stringify({ [A]: ["s1"], [B]: "s2" }), { [A]: ["s1"] }],
    ["a service holding null", JSON.stringify({ [A]: null, [B]: ["s3"] }), { [B]: ["s3"] }],
    ["a service holding an object", JSON.stringify({ [A]: { 0: "s1" }, [B]: ["s3"] }), { [B]: ["s3"] }],
    ["a list with non-ids among the ids", JSON.stringify({ [A]: ["s1", 2, null, "s2"], [B]: ["s3"] }), { [A]: ["s1", "s2"], [B]: ["s3"] }],
    ["a list of non-ids only", JSON.stringify({ [A]: [1, 2], [B]: ["s3"] }), { [A]: [], [B]: ["s3"] }],
  ])("%s", (_name, text, map) => {
    expect(parsePlayed(text)).toEqual(map);
  });
});

describe("played-marks store", () => {
  // The store reads local storage once, when its module loads.
  async function freshStore(stored: string | null) {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(PLAYED_KEY, stored);
    vi.resetModules();
    return (await import("./playedStore")).usePlayedStore;
  }
  const stored = () => JSON.parse(localStorage.getItem(PLAYED_KEY) ?? "null") as unknown;

  beforeEach(() => vi.restoreAllMocks());

  it("starts from a bad stored value with no marks, and the first mark replaces it", async () => {
    const store = await freshStore("[1, 2]");
    expect(store.getState().playedByPlaylist).toEqual({});
    store.getState().markPlayed(A, "s1");
    expect(stored()).toEqual({ [A]: ["s1"] });
  });

  it("a damaged service beside good ones: the first write keeps the good marks and drops only it", async () => {
    const store = await freshStore(JSON.stringify({ [A]: ["s1", "s2"], x: null }));
    expect(store.getState().isPlayed(A, "s2")).toBe(true);
    store.getState().markPlayed(B, "s3");
    expect(stored()).toEqual({ [A]: ["s1", "s2"], [B]: ["s3"] });
  });

  it("marks in order, once each, and answers per service", async () => {
    const store = await freshStore(JSON.stringify({ [B]: ["s9"] }));
    const s = store.getState();
    s.markPlayed(A, "s2");
    s.markPlayed(A, "s1");
    s.markPlayed(A, "s2");
    expect(stored()).toEqual({ [B]: ["s9"], [A]: ["s2", "s1"] });
    expect([store.getState().isPlayed(A, "s1"), store.getState().isPlayed(B, "s1")]).toEqual([true, false]);
  });

  it("unmarking the last song of a service removes its key; clearing removes the service", async () => {
    const store = await freshStore(JSON.stringify({ [A]: ["s1", "s2"], [B]: ["s3"] }));
    store.getState().unmarkPlayed(A, "s1");
    expect(stored()).toEqual({ [A]: ["s2"], [B]: ["s3"] });
    store.getState().unmarkPlayed(A, "s2");
    expect(stored()).toEqual({ [B]: ["s3"] });
    store.getState().unmarkPlayed(A, "s2");
    store.getState().clearPlayed(B);
    expect(stored()).toEqual({});
    expect(store.getState().playedByPlaylist).toEqual({});
  });

  it("a failed write keeps the marks of this run", async () => {
    const store = await freshStore(null);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    store.getState().markPlayed(A, "s1");
    expect(store.getState().isPlayed(A, "s1")).toBe(true);
  });
});
