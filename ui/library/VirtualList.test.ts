import { describe, expect, it } from "vitest";
import { assignSlots } from "./VirtualList";

describe("the row elements a new list is drawn in", () => {
  it.each([
    { name: "a first list: slots from 0", before: [], keys: ["a", "b", "c"], slots: [0, 1, 2] },
    { name: "items that stay keep their slot wherever they move", before: [["a", 0], ["b", 1], ["c", 2]], keys: ["c", "a"], slots: [2, 0] },
    {
      name: "new items take the slots left free, lowest first, then new slots",
      before: [["a", 0], ["b", 1], ["c", 2], ["d", 3]],
      keys: ["x", "c", "y", "z", "w"],
      slots: [0, 2, 1, 3, 4],
    },
    { name: "a slot left free by a shorter list is taken again", before: [["a", 0], ["b", 5]], keys: ["n", "b", "m"], slots: [0, 5, 6] },
  ] as { name: string; before: [string, number][]; keys: string[]; slots: number[] }[])("$name", ({ before, keys, slots }) => {
    const out = assignSlots(new Map(before), keys);
    expect(keys.map((k) => out.get(k))).toEqual(slots);
    expect(new Set(out.values()).size).toBe(keys.length);
  });
});
