import { describe, expect, it } from "vitest";
import { canDrag, clampDropTarget, moveRow, placeOf, queueDisplayOrder } from "./queue";
import type { PlayerSong } from "./types";

const song = (id: string): PlayerSong => ({ id, title: id, artist: null, thumbnail_url: null, duration_seconds: null });
// One letter per place; a letter twice is a song the service holds twice.
const queue = (ids: string) => ids.split("").map(song);
const set = (ids: string) => new Set(ids.split(""));
const shown = (ids: string, current: number | null, played = "") => queueDisplayOrder(queue(ids), current, set(played));

describe("queue display order", () => {
  it.each([
    ["current first, then unplayed, then played, each in queue order", "abcdef", 2, "ae", "cbdfae"],
    ["a played current song still comes first", "abcd", 1, "ab", "bcda"],
    ["nothing played", "abcd", 3, "", "dabc"],
    ["the current song outside the queue", "abc", null, "b", "acb"],
    ["a song queued twice shows twice", "abca", 1, "", "baca"],
    ["the second copy current: the first stays in its place below", "abca", 3, "", "aabc"],
  ])("%s", (_name, q, current, played, result) => {
    expect(shown(q, current, played).map((e) => e.song.id).join("")).toBe(result);
  });

  it("each row keeps its place in the playing order", () => {
    expect(shown("abca", 3).map((e) => e.index)).toEqual([3, 0, 1, 2]);
  });
});

describe("the current place", () => {
  it.each([
    ["the position when it holds the song", "abca", "a", 3, 3],
    ["the first place holding the song when the position does not", "abca", "a", 1, 0],
    ["the first place without a position", "abca", "a", null, 0],
    ["none when the song is not queued", "abc", "x", 0, null],
    ["none without a song", "abc", null, 0, null],
  ])("%s", (_name, q, id, position, place) => {
    expect(placeOf(queue(q), id, position)).toBe(place);
  });
});

describe("dragging in the shown queue", () => {
  // Shown lists: the current song first, played songs last.
  const cases: { name: string; shown: string; current: number; played: string; hover: number; target: number }[] = [
    { name: "no played songs: any upcoming row", shown: "abcde", current: 0, played: "", hover: 2, target: 2 },
    { name: "no played songs: the last row is the lowest", shown: "abcde", current: 0, played: "", hover: 4, target: 4 },
    { name: "never onto the current row", shown: "abcde", current: 0, played: "", hover: 0, target: 1 },
    { name: "played songs: onto a played row drops just above the first", shown: "abcde", current: 0, played: "de", hover: 4, target: 3 },
    { name: "played songs: above the first played row", shown: "abcde", current: 0, played: "de", hover: 3, target: 3 },
    { name: "a played current song is not a limit", shown: "abcde", current: 0, played: "ae", hover: 4, target: 4 },
  ];
  it.each(cases)("$name", ({ shown: q, current, played, hover, target }) => {
    expect(clampDropTarget(hover, shown(q, current, played), current, set(played))).toBe(target);
  });

  it.each([
    ["down: before the target row", "abcde", 1, 4, "acdbe"],
    ["up: before the target row", "abcde", 3, 1, "adbce"],
    ["onto the next row: no change", "abcde", 1, 2, "abcde"],
  ])("moves %s", (_name, q, source, target, result) => {
    expect(moveRow(q.split(""), source, target).join("")).toBe(result);
  });

  it("only upcoming rows have a grip; the other copy of the current song has one", () => {
    const rows = shown("abca", 0, "c");
    expect(rows.map((e) => [e.song.id, canDrag(e, 0, set("c"))])).toEqual([
      ["a", false],
      ["b", true],
      ["a", true],
      ["c", false],
    ]);
  });
});
