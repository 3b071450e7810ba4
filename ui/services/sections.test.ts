import { describe, expect, it } from "vitest";
import type { QueueEntry } from "../media/downloadQueue";
import {
  buildSections,
  bulkDownloads,
  displayedSections,
  missingCount,
  orderedRows,
  pendingDrafts,
  sectionOwner,
  songCount,
} from "./sections";
import type { LoadedRow, Ministry } from "./sections";

const MINISTRIES: Ministry[] = [
  { id: "g-louvor", name: "Louvor", color_index: 0 },
  { id: "g-kids", name: "Infantil", color_index: 4 },
];

/** A loaded row: section, song, position, then the section's stored ministry and label. */
function row(section: string, song: string, position: number, group: string | null = null, label: string | null = null): LoadedRow {
  return {
    playlist_id: "p-1",
    section_id: section,
    song_id: song,
    position,
    group_id: group,
    section_label: label,
    song: {
      id: song,
      org_id: "o-1",
      youtube_url: `https://www.youtube.com/watch?v=${song}`,
      title: song.toUpperCase(),
      artist: "",
      thumbnail_url: null,
      duration_seconds: null,
      song_type: "normal",
      created_at: "",
      updated_at: "",
    },
  };
}

const shape = (rows: LoadedRow[]) =>
  buildSections(rows, MINISTRIES).map((s) => ({
    id: s.sectionId,
    type: s.type,
    label: s.label,
    groupId: s.groupId,
    songs: s.songs.map((r) => r.song_id),
    min: s.minPosition,
  }));

describe("building the sections", () => {
  it.each([
    {
      name: "a known ministry takes the ministry's name, whatever label the rows carry",
      rows: [row("A", "a1", 1, "g-louvor"), row("B", "b1", 2, "g-kids", "rótulo antigo")],
      want: [
        { id: "A", type: "group", label: "Louvor", groupId: "g-louvor", songs: ["a1"], min: 1 },
        { id: "B", type: "group", label: "Infantil", groupId: "g-kids", songs: ["b1"], min: 2 },
      ],
    },
    {
      name: "a ministry unknown here with a label is a free-named section that keeps the ministry id",
      rows: [row("A", "a1", 1, "g-gone", "Coral")],
      want: [{ id: "A", type: "avulso", label: "Coral", groupId: "g-gone", songs: ["a1"], min: 1 }],
    },
    {
      name: "a ministry unknown here without a label is Outras",
      rows: [row("A", "a1", 1, "g-gone", null), row("B", "b1", 2, "g-gone", "")],
      want: [
        { id: "A", type: "others", label: "Outras", groupId: "g-gone", songs: ["a1"], min: 1 },
        { id: "B", type: "others", label: "Outras", groupId: "g-gone", songs: ["b1"], min: 2 },
      ],
    },
    {
      name: "no ministry and no label (or only blanks) is Outras",
      rows: [row("A", "a1", 1), row("B", "b1", 2, null, "   ")],
      want: [
        { id: "A", type: "others", label: "Outras", groupId: null, songs: ["a1"], min: 1 },
        { id: "B", type: "others", label: "Outras", groupId: null, songs: ["b1"], min: 2 },
      ],
    },
    {
      name: "a free name keeps its case and inner spacing",
      rows: [row("A", "a1", 1, null, "Solo  Pastor joão")],
      want: [{ id: "A", type: "avulso", label: "Solo  Pastor joão", groupId: null, songs: ["a1"], min: 1 }],
    },
    {
      name: "sections come where their lowest song comes; interleaved rows stay with their section",
      rows: [row("B", "b1", 1), row("A", "a1", 2, "g-louvor"), row("B", "b2", 3), row("A", "a2", 4, "g-louvor")],
      want: [
        { id: "B", type: "others", label: "Outras", groupId: null, songs: ["b1", "b2"], min: 1 },
        { id: "A", type: "group", label: "Louvor", groupId: "g-louvor", songs: ["a1", "a2"], min: 2 },
      ],
    },
    {
      name: "the first row met decides the kind; rows out of order are sorted inside their section",
      rows: [row("A", "a2", 3, "g-louvor"), row("A", "a1", 1, null, "Outro nome"), row("B", "b1", 2)],
      want: [
        { id: "A", type: "group", label: "Louvor", groupId: "g-louvor", songs: ["a1", "a2"], min: 1 },
        { id: "B", type: "others", label: "Outras", groupId: null, songs: ["b1"], min: 2 },
      ],
    },
    {
      name: "equal lowest positions keep the order first met",
      rows: [row("C", "c1", 5), row("A", "a1", 5, "g-kids"), row("B", "b1", 5, null, "Solo"), row("D", "d1", 1)],
      want: [
        { id: "D", type: "others", label: "Outras", groupId: null, songs: ["d1"], min: 1 },
        { id: "C", type: "others", label: "Outras", groupId: null, songs: ["c1"], min: 5 },
        { id: "A", type: "group", label: "Infantil", groupId: "g-kids", songs: ["a1"], min: 5 },
        { id: "B", type: "avulso", label: "Solo", groupId: null, songs: ["b1"], min: 5 },
      ],
    },
    { name: "no rows, no sections", rows: [], want: [] },
  ])("$name", ({ rows, want }) => {
    expect(shape(rows)).toEqual(want);
  });
});

describe("the ordered rows", () => {
  const sections = buildSections(
    [row("A", "s1", 1, "g-louvor"), row("B", "s2", 2), row("A", "s3", 3, "g-louvor"), row("B", "s4", 4), row("B", "s1", 5)],
    MINISTRIES,
  );
  it.each([
    { name: "nothing played: service order across sections", played: [], want: ["s1", "s2", "s3", "s4", "s1"] },
    { name: "played rows first, each group in service order", played: ["s3", "s4"], want: ["s3", "s4", "s1", "s2", "s1"] },
    { name: "a played song in two sections leads with both rows", played: ["s1"], want: ["s1", "s1", "s2", "s3", "s4"] },
    { name: "marks of songs not in the service change nothing", played: ["zz"], want: ["s1", "s2", "s3", "s4", "s1"] },
  ])("$name", ({ played, want }) => {
    expect(orderedRows(sections, new Set(played)).map((r) => r.song_id)).toEqual(want);
  });

  it("unsaved sections add nothing to the rows or the count, and show after the saved ones", () => {
    const drafts = [{ sectionId: "N", type: "avulso" as const, groupId: null, label: "Solo" }];
    const shown = displayedSections(sections, drafts);
    expect(shown.map((s) => [s.sectionId, s.isDraft, s.songs.length])).toEqual([
      ["A", false, 2],
      ["B", false, 3],
      ["N", true, 0],
    ]);
    expect(orderedRows(shown, new Set())).toHaveLength(5);
    expect(songCount(shown)).toBe(5);
  });

  it("an unsaved section goes once a row carries its id, the others stay", () => {
    const drafts = [
      { sectionId: "N1", type: "avulso" as const, groupId: null, label: "Solo" },
      { sectionId: "N2", type: "group" as const, groupId: "g-kids", label: "Infantil" },
    ];
    expect(pendingDrafts(drafts, [row("N1", "s9", 6)]).map((d) => d.sectionId)).toEqual(["N2"]);
    expect(pendingDrafts(drafts, [row("A", "s1", 1)])).toBe(drafts);
  });
});

describe("songs that still need their audio", () => {
  const entry = (state: QueueEntry["state"], lane: QueueEntry["lane"] = "hand"): QueueEntry => ({ state, progress: 0, youtubeUrl: "u", lane });
  // s1 sits in two sections; s2 is played, so it leads the ordered rows.
  const sections = buildSections(
    [row("A", "s1", 1), row("A", "s2", 2), row("B", "s3", 3, null, "Solo"), row("B", "s1", 4), row("B", "s4", 5)],
    MINISTRIES,
  );
  const ordered = orderedRows(sections, new Set(["s2"]));

  it.each<{ name: string; missing: string[]; queue: Record<string, QueueEntry>; count: number; queued: string[] }>([
    { name: "nothing queued: each missing song once", missing: ["s1", "s3"], queue: {}, count: 2, queued: ["s1", "s3"] },
    { name: "queued and downloading are on their way", missing: ["s1", "s3", "s4"], queue: { s1: entry("queued"), s3: entry("downloading") }, count: 1, queued: ["s4"] },
    { name: "a failed download counts again and is queued again", missing: ["s1", "s3"], queue: { s1: entry("error"), s3: entry("queued") }, count: 1, queued: ["s1"] },
    { name: "played songs are queued first", missing: ["s4", "s2", "s1"], queue: {}, count: 3, queued: ["s2", "s1", "s4"] },
    { name: "queue entries of songs that have their audio change nothing", missing: [], queue: { s1: entry("error") }, count: 0, queued: [] },
    // The week's automatic downloads do not hide the banner; the button lifts them ahead.
    { name: "automatic entries still count as missing and are queued", missing: ["s1", "s3"], queue: { s1: entry("queued", "auto"), s3: entry("downloading", "auto") }, count: 2, queued: ["s1", "s3"] },
  ])("$name", ({ missing, queue, count, queued }) => {
    const set = new Set(missing);
    expect(missingCount(set, queue)).toBe(count);
    expect(bulkDownloads(ordered, set, queue)).toEqual(
      queued.map((id) => ({ songId: id, youtubeUrl: `https://www.youtube.com/watch?v=${id}` })),
    );
  });

  it("a song going from queued to error comes back into the count", () => {
    const missing = new Set(["s1", "s3"]);
    const steps: Record<string, QueueEntry>[] = [{}, { s1: entry("queued"), s3: entry("queued") }, { s1: entry("downloading"), s3: entry("queued") }, { s1: entry("error"), s3: entry("downloading") }];
    expect(steps.map((q) => missingCount(missing, q))).toEqual([2, 0, 0, 1]);
  });
});

describe("what a song added to a section says of the section", () => {
  const [group, avulso, others, unknownOthers, unknownLabelled] = buildSections(
    [
      row("G", "a", 1, "g-louvor", "stale"),
      row("V", "b", 2, null, "Solo"),
      row("O", "c", 3, null, null),
      row("U", "d", 4, "g-gone", null),
      row("L", "e", 5, "g-gone", "Coral"),
    ],
    MINISTRIES,
  );
  it.each([
    { name: "a ministry's section: its ministry, no label", section: group!, want: { groupId: "g-louvor", label: null } },
    { name: "a free-named section: its label, no ministry", section: avulso!, want: { groupId: null, label: "Solo" } },
    { name: "Outras without a ministry: both as stored (none)", section: others!, want: { groupId: null, label: null } },
    { name: "Outras of a ministry unknown here: that ministry", section: unknownOthers!, want: { groupId: "g-gone", label: null } },
    { name: "labelled rows of an unknown ministry: both", section: unknownLabelled!, want: { groupId: "g-gone", label: "Coral" } },
  ])("$name", ({ section, want }) => {
    expect(sectionOwner(section)).toEqual(want);
  });
});
