import { describe, expect, it } from "vitest";
import {
  nextTarget,
  planSectionMove,
  planSongMove,
  sectionStepTarget,
  sectionTargetAt,
  sectionsMatch,
  songStepTarget,
  songTargetAt,
  type BlockBox,
  type DragSource,
  type DropTarget,
  type MoveSection,
  type RowBox,
} from "./moves";
import { sections } from "../test/moveSections";

// Rows 40 px high under a 30 px header per section, 8 px between blocks.
const ROW = 40;
const HEADER = 30;
function rowBoxes(list: readonly MoveSection[]): RowBox[] {
  const boxes: RowBox[] = [];
  let y = 0;
  for (const s of list) {
    y += HEADER;
    for (const r of s.songs) {
      boxes.push({ sectionId: s.sectionId, songId: r.song_id, top: y, bottom: y + ROW });
      y += ROW;
    }
    y += 8;
  }
  return boxes;
}
const box = (boxes: RowBox[], songId: string) => boxes.find((b) => b.songId === songId)!;
const upper = (b: RowBox) => b.top + 5;
const lower = (b: RowBox) => b.bottom - 5;

const song = (sectionId: string, songId: string): DragSource => ({ kind: "song", sectionId, songId });
const section = (sectionId: string): DragSource => ({ kind: "section", sectionId });
const before = (sectionId: string, beforeSongId: string | null): DropTarget => ({ kind: "song", sectionId, beforeSongId });
const beforeSection = (beforeSectionId: string | null): DropTarget => ({ kind: "section", beforeSectionId });

describe("song drop: from the pointer to the call", () => {
  // Each case drags a row to a point over the others, as the pointer would.
  const cases: Array<{ name: string; layout: string; drag: [string, string]; at: (b: RowBox[]) => number; sends: object | null }> = [
    { name: "a3 into the upper half of a1", layout: "A: a1 a2 a3", drag: ["A", "a3"], at: (b) => upper(box(b, "a1")), sends: { toSectionId: "A", toPosition: 1 } },
    { name: "a1 into the lower half of a2", layout: "A: a1 a2 a3", drag: ["A", "a1"], at: (b) => lower(box(b, "a2")), sends: { toSectionId: "A", toPosition: 2 } },
    { name: "a2 into the upper half of a3 (where it is)", layout: "A: a1 a2 a3", drag: ["A", "a2"], at: (b) => upper(box(b, "a3")), sends: null },
    { name: "a2 onto itself", layout: "A: a1 a2 a3", drag: ["A", "a2"], at: (b) => upper(box(b, "a2")), sends: null },
    { name: "a2 into the upper half of b1: same place, new section", layout: "A: a1 a2 | B: b1", drag: ["A", "a2"], at: (b) => upper(box(b, "b1")), sends: { toSectionId: "B", toPosition: 2 } },
    { name: "a1 below the last row of the last section", layout: "A: a1 a2 | B: b1", drag: ["A", "a1"], at: (b) => box(b, "b1").bottom + 50, sends: { toSectionId: "B", toPosition: 3 } },
    { name: "b1 over A's header lands before a1", layout: "A: a1 a2 | B: b1", drag: ["B", "b1"], at: () => 5, sends: { toSectionId: "A", toPosition: 1 } },
    { name: "a1 into the lower half of a2, the last of A, lands at A's end", layout: "A: a1 a2 | B: b1", drag: ["A", "a1"], at: (b) => lower(box(b, "a2")), sends: { toSectionId: "A", toPosition: 2 } },
    { name: "b2 in the space below A's last row lands before b1, B's first", layout: "A: a1 a2 | B: b1 b2", drag: ["B", "b2"], at: (b) => box(b, "a2").bottom + 4, sends: { toSectionId: "B", toPosition: 3 } },
    // The same song in two sections: only the dragged section's row is skipped.
    { name: "x of A into the lower half of y, next to x of B", layout: "A: x y | B: x", drag: ["A", "x"], at: (b) => lower(b[1]!), sends: { toSectionId: "A", toPosition: 2 } },
  ];
  it.each(cases)("$name", ({ layout, drag, at, sends }) => {
    const list = sections(layout);
    const boxes = rowBoxes(list);
    const source = song(...drag);
    const target = songTargetAt(at(boxes), boxes, { sectionId: drag[0], songId: drag[1] });
    expect(target).not.toBeNull();
    const plan = planSongMove(list, source, target!);
    if (sends === null) expect(plan).toBeNull();
    else expect(plan).toEqual({ songId: drag[1], fromSectionId: drag[0], ...sends });
  });
});

describe("song target at a pointer position", () => {
  const list = sections("A: a1 a2 | B: b1");
  const boxes = rowBoxes(list); // a1 30–70, a2 70–110, b1 148–188
  it.each([
    { y: 0, target: before("A", "a1") },
    { y: 49, target: before("A", "a1") },
    { y: 50, target: before("A", "a2") },
    { y: 100, target: before("A", null) },
    { y: 120, target: before("B", "b1") },
    { y: 170, target: before("B", null) },
    { y: 900, target: before("B", null) },
  ])("dragging a1's twin from elsewhere, y $y", ({ y, target }) => {
    expect(songTargetAt(y, boxes, { sectionId: "Z", songId: "z" })).toEqual(target);
  });

  it("leaves the target as it is when the dragged row is the only one", () => {
    const only = rowBoxes(sections("A: a1"));
    expect(songTargetAt(10, only, { sectionId: "A", songId: "a1" })).toBeNull();
  });
});

describe("song move plan against a list that changed under the drag", () => {
  const list = sections("A: a1 a2 | B: b1");
  it.each([
    { name: "the dragged row is gone", source: song("A", "gone"), target: before("B", "b1") },
    { name: "the target row is gone", source: song("A", "a1"), target: before("B", "gone") },
    { name: "the target row sits in another section now", source: song("A", "a1"), target: before("A", "b1") },
  ])("$name: nothing is sent", ({ source, target }) => {
    expect(planSongMove(list, source, target)).toBeNull();
  });

  it("orders by position, not by the order the sections come in", () => {
    // B's row was saved between A's two rows.
    const mixed: MoveSection[] = [
      { sectionId: "A", type: "others", label: "Outras", groupId: null, songs: [{ section_id: "A", song_id: "a1", position: 1 }, { section_id: "A", song_id: "a2", position: 3 }] },
      { sectionId: "B", type: "others", label: "Outras", groupId: null, songs: [{ section_id: "B", song_id: "b1", position: 2 }] },
    ];
    expect(planSongMove(mixed, song("A", "a1"), before("B", "b1"))).toEqual({ songId: "a1", fromSectionId: "A", toSectionId: "B", toPosition: 1 });
  });
});

// Blocks 100 px high with 10 px between them, from y 100.
function blockBoxes(ids: readonly string[]): BlockBox[] {
  return ids.map((sectionId, i) => ({ sectionId, top: 100 + i * 110, bottom: 200 + i * 110 }));
}

describe("section drop: from the pointer to the call", () => {
  const X = { groupId: "X", type: "group" as const };
  const cases: Array<{ name: string; layout: string; extra?: Record<string, Partial<MoveSection>>; drag: string; y: number; sends: object }> = [
    // A 100–200, B 210–310, C 320–420
    { name: "A into the lower half of C", layout: "A: a | B: b | C: c", drag: "A", y: 400, sends: { kind: "move", sectionId: "A", targetIndex: 3 } },
    { name: "A below the last block", layout: "A: a | B: b | C: c", drag: "A", y: 800, sends: { kind: "move", sectionId: "A", targetIndex: 3 } },
    { name: "C above the first block", layout: "A: a | B: b | C: c", drag: "C", y: 20, sends: { kind: "move", sectionId: "C", targetIndex: 1 } },
    { name: "B into its own place is still sent", layout: "A: a | B: b | C: c", drag: "B", y: 170, sends: { kind: "move", sectionId: "B", targetIndex: 2 } },
    { name: "A into the upper half of C", layout: "A: a | B: b | C: c", drag: "A", y: 330, sends: { kind: "move", sectionId: "A", targetIndex: 2 } },
    {
      name: "C (X) into the upper half of B, after A (X): merges into A, the section before",
      layout: "A: a | B: b | C: c",
      extra: { A: X, C: X },
      drag: "C",
      y: 220,
      sends: { kind: "merge", source: "C", target: "A", targetIndex: 2 },
    },
    {
      name: "both neighbours match: the one before wins",
      layout: "A: a | B: b | C: c",
      extra: { A: { label: "Solo" }, B: { label: "Solo" }, C: { label: "Solo" } },
      drag: "A",
      y: 330,
      sends: { kind: "merge", source: "A", target: "B", targetIndex: 2 },
    },
    {
      name: "only the section after matches",
      layout: "A: a | B: b | C: c",
      extra: { A: X, C: X },
      drag: "A",
      y: 330,
      sends: { kind: "merge", source: "A", target: "C", targetIndex: 2 },
    },
    {
      name: '"Solo" next to "solo" is a plain move',
      layout: "A: a | B: b",
      extra: { A: { label: "Solo" }, B: { label: "solo" } },
      drag: "A",
      y: 800,
      sends: { kind: "move", sectionId: "A", targetIndex: 2 },
    },
  ];
  it.each(cases)("$name", ({ layout, extra, drag, y, sends }) => {
    const list = sections(layout, extra);
    const target = sectionTargetAt(y, blockBoxes(list.map((s) => s.sectionId)), drag);
    expect(target).not.toBeNull();
    const plan = planSectionMove(list, section(drag), target!);
    if (plan?.kind === "merge") {
      expect({ kind: plan.kind, source: plan.source.sectionId, target: plan.target.sectionId, targetIndex: plan.targetIndex }).toEqual(sends);
    } else expect(plan).toEqual(sends);
  });
});

describe("section target at a pointer position", () => {
  const blocks = blockBoxes(["A", "B", "C"]); // A 100–200, B 210–310, C 320–420
  it.each([
    { y: 99, target: beforeSection("A") },
    { y: 149, target: beforeSection("A") },
    { y: 150, target: beforeSection("B") },
    { y: 205, target: null }, // between A and B
    { y: 380, target: beforeSection(null) },
    { y: 420, target: beforeSection(null) },
  ])("dragging a section from elsewhere, y $y", ({ y, target }) => {
    expect(sectionTargetAt(y, blocks, "Z")).toEqual(target);
  });

  it("skips the dragged block, and with nothing else leaves the target", () => {
    expect(sectionTargetAt(150, blocks, "A")).toEqual(beforeSection("B")); // where the dragged block is drawn
    expect(sectionTargetAt(150, blockBoxes(["A"]), "A")).toBeNull();
  });
});

describe("section move plan around unsaved and vanished sections", () => {
  const list = sections("A: a | B: b");
  it("a drop on the line before the first unsaved section moves to the end", () => {
    expect(planSectionMove(list, section("A"), beforeSection("draft"), new Set(["draft"]))).toEqual({ kind: "move", sectionId: "A", targetIndex: 2 });
  });
  it.each([
    { name: "the dragged section is gone", source: section("gone"), target: beforeSection(null) },
    { name: "the section dropped before is gone", source: section("A"), target: beforeSection("gone") },
  ])("$name: nothing is sent", ({ source, target }) => {
    expect(planSectionMove(list, source, target)).toBeNull();
  });
});

describe("matching sections", () => {
  const s = (over: Partial<MoveSection>): MoveSection => ({ sectionId: "s", type: "avulso", label: "Solo", groupId: null, songs: [], ...over });
  it.each([
    { a: s({ type: "group", groupId: "X", label: "Louvor" }), b: s({ type: "group", groupId: "X", label: "Louvor" }), match: true },
    // A ministry unknown here still names the same ministry.
    { a: s({ type: "others", groupId: "X", label: "Outras" }), b: s({ type: "group", groupId: "X", label: "Louvor" }), match: true },
    { a: s({ type: "group", groupId: "X" }), b: s({ type: "group", groupId: "Y" }), match: false },
    { a: s({ label: "Solo" }), b: s({ label: "Solo" }), match: true },
    { a: s({ label: "Solo" }), b: s({ label: "solo" }), match: false },
    { a: s({ label: "Solo" }), b: s({ label: "Solo " }), match: false },
    // Two "Outras" have neither a ministry nor a name to share.
    { a: s({ type: "others", label: "Outras" }), b: s({ type: "others", label: "Outras" }), match: false },
    { a: s({ type: "avulso", label: "Louvor" }), b: s({ type: "group", groupId: "X", label: "Louvor" }), match: false },
  ])("$a.type $a.groupId '$a.label' / $b.type $b.groupId '$b.label' → $match", ({ a, b, match }) => {
    expect(sectionsMatch(a, b)).toBe(match);
    expect(sectionsMatch(b, a)).toBe(match);
  });
});

describe("setting the target", () => {
  const s = song("A", "a1");
  it.each([
    { name: "no drag", source: null, current: null, computed: before("A", "a2"), result: null },
    { name: "other kind", source: s, current: null, computed: beforeSection("B"), result: null },
    { name: "first target", source: s, current: null, computed: before("A", "a2"), result: before("A", "a2") },
    { name: "nothing computed", source: s, current: before("A", "a2"), computed: null, result: before("A", "a2") },
    { name: "another place", source: s, current: before("A", "a2"), computed: before("B", null), result: before("B", null) },
  ])("$name", ({ source, current, computed, result }) => {
    expect(nextTarget(source, current, computed)).toEqual(result);
  });

  it("an equal target keeps the current object, so nothing redraws", () => {
    const current = before("A", "a2");
    expect(nextTarget(s, current, before("A", "a2"))).toBe(current);
    const line = beforeSection(null);
    expect(nextTarget(section("A"), line, beforeSection(null))).toBe(line);
  });
});

describe("keyboard steps: one place up or down, as the drop they stand for", () => {
  // Each case steps one row and names the call the drop on that target sends (null: the entry is off).
  const cases: Array<{ name: string; layout: string; row: [string, string]; step: -1 | 1; played?: string[]; sends: object | null }> = [
    { name: "a3 up", layout: "A: a1 a2 a3", row: ["A", "a3"], step: -1, sends: { toSectionId: "A", toPosition: 2 } },
    { name: "a1 down", layout: "A: a1 a2 a3", row: ["A", "a1"], step: 1, sends: { toSectionId: "A", toPosition: 2 } },
    { name: "a2 down to the section's end", layout: "A: a1 a2 a3 | B: b1", row: ["A", "a2"], step: 1, sends: { toSectionId: "A", toPosition: 3 } },
    { name: "the first row up", layout: "A: a1 a2 | B: b1", row: ["B", "b1"], step: -1, sends: null },
    { name: "the last row of a section down", layout: "A: a1 a2 | B: b1", row: ["A", "a2"], step: 1, sends: null },
    // Played rows stay on top and are stepped over: a3 goes above a1, the row shown above it.
    { name: "a3 up past the played a2", layout: "A: a1 a2 a3", row: ["A", "a3"], step: -1, played: ["a2"], sends: { toSectionId: "A", toPosition: 1 } },
    { name: "a1 down past the played a2", layout: "A: a1 a2 a3 a4", row: ["A", "a1"], step: 1, played: ["a2"], sends: { toSectionId: "A", toPosition: 3 } },
    { name: "a2 up when only played rows are above", layout: "A: a1 a2", row: ["A", "a2"], step: -1, played: ["a1"], sends: null },
    { name: "a played row", layout: "A: a1 a2", row: ["A", "a1"], step: 1, played: ["a1"], sends: null },
  ];
  it.each(cases)("$name", ({ layout, row, step, played = [], sends }) => {
    const list = sections(layout);
    const target = songStepTarget(list.find((s) => s.sectionId === row[0])!, row[1], step, new Set(played));
    if (sends === null) {
      expect(target).toBeNull();
      return;
    }
    expect(target).not.toBeNull();
    expect(planSongMove(list, song(...row), target!)).toMatchObject(sends);
  });

  it("sections step among the saved ones; the ends are off; a matching neighbour still asks to merge", () => {
    const list = sections("A: a1 | B: b1 | C: c1");
    const plan = (id: string, step: -1 | 1) => {
      const target = sectionStepTarget(list, id, step);
      return target && planSectionMove(list, section(id), target);
    };
    expect(plan("C", -1)).toEqual({ kind: "move", sectionId: "C", targetIndex: 2 });
    expect(plan("A", 1)).toEqual({ kind: "move", sectionId: "A", targetIndex: 2 });
    expect(plan("B", 1)).toEqual({ kind: "move", sectionId: "B", targetIndex: 3 });
    expect(plan("A", -1)).toBeNull();
    expect(plan("C", 1)).toBeNull();
    const same = sections("A: a1 | B: b1 | C: c1", { A: { groupId: "x" }, C: { groupId: "x" } });
    const up = sectionStepTarget(same, "C", -1)!;
    expect(planSectionMove(same, section("C"), up)).toMatchObject({ kind: "merge", target: { sectionId: "A" }, targetIndex: 2 });
  });
});
