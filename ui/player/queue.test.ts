import { describe, expect, it } from "vitest";
import { canDrag, clampDropTarget, moveRow, queueDisplayOrder } from "./queue";
import type { PlayerSong } from "./types";

const song = (id: string): PlayerSong => ({ id, title: id, artist: null, thumbnail_url: null, duration_seconds: null });
const queue = (ids: string) => ids.split("").map(song);
const ids = (songs: readonly PlayerSong[]) => songs.map((s) => s.id).join("");

describe("queue display order", () => {
  it.each([
    ["current first, then unplayed, then played, each in queue order", "abcdef", "c", "ae", "cbdfae"],
    ["a played current song still comes first", "abcd", "b", "ab", "bcda"],
    ["nothing played", "abcd", "d", "", "dabc"],
    ["the current song outside the queue", "abc", "x", "b", "acb"],
  ])("%s", (_name, q, current, played, shown) => {
    expect(ids(queueDisplayOrder(queue(q), current, new Set(played.split(""))))).toBe(shown);
  });
});

describe("dragging in the shown queue", () => {
  // Shown lists: the current song first, played songs last.
  const cases: { name: string; shown: string; current: string; played: string; hover: number; target: number }[] = [
    { name: "no played songs: any upcoming row", shown: "abcde", current: "a", played: "", hover: 2, target: 2 },
    { name: "no played songs: the last row is the lowest", shown: "abcde", current: "a", played: "", hover: 4, target: 4 },
    { name: "never onto the current row", shown: "abcde", current: "a", played: "", hover: 0, target: 1 },
    { name: "played songs: onto a played row drops just above the first", shown: "abcde", current: "a", played: "de", hover: 4, target: 3 },
    { name: "played songs: above the first played row", shown: "abcde", current: "a", played: "de", hover: 3, target: 3 },
    { name: "a played current song is not a limit", shown: "abcde", current: "a", played: "ae", hover: 4, target: 4 },
  ];
  it.each(cases)("$name", ({ shown, current, played, hover, target }) => {
    expect(clampDropTarget(hover, queue(shown), current, new Set(played.split("")))).toBe(target);
  });

  it.each([
    ["down: before the target row", "abcde", 1, 4, "acdbe"],
    ["up: before the target row", "abcde", 3, 1, "adbce"],
    ["onto the next row: no change", "abcde", 1, 2, "abcde"],
  ])("moves %s", (_name, shown, source, target, result) => {
    expect(moveRow(queue(shown).map((s) => s.id), source, target).join("")).toBe(result);
  });

  it("only upcoming rows have a grip", () => {
    const played = new Set(["c"]);
    expect(["a", "b", "c"].map((id) => canDrag(song(id), "a", played))).toEqual([false, true, false]);
  });
});
