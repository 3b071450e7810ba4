import { describe, expect, it } from "vitest";
import { songRow } from "../test/libraryFixture";
import { durationText, filterSongs, indexSongs } from "./listing";

const FIEL = songRow(1, { title: "Deus é fiel", artist: "Coral Vida" });
const ARTIST = songRow(2, { title: "Aclame ao Senhor", artist: "Ministério Casa de Deus" });
const SPACE = songRow(3, { title: "Grande é o Senhor", artist: "Adhemar" });
const LOOSE = songRow(4, { title: "Oceanos", artist: null });
const ACCENT = songRow(5, { title: "Ó Deus", artist: "Élo" });
const SONGS = [ACCENT, LOOSE, SPACE, ARTIST, FIEL];
const WORSHIP = "g-louvor";
const KIDS = "g-infantil";
const GROUPS = new Map<string, string[]>([
  [FIEL.id, [WORSHIP]],
  [ARTIST.id, [WORSHIP, KIDS]],
  [SPACE.id, [KIDS]],
  [ACCENT.id, [WORSHIP]],
]);

describe("filtering the library", () => {
  it.each([
    { name: "no search, no ministry: everything, newest first", search: "", group: "", listed: [ACCENT, LOOSE, SPACE, ARTIST, FIEL] },
    { name: "DEUS matches a title and an artist, any case", search: "DEUS", group: "", listed: [ACCENT, ARTIST, FIEL] },
    { name: "a leading space is kept, so a title without it does not match", search: " deus", group: "", listed: [ACCENT, ARTIST] },
    { name: "a trailing space is kept too", search: "fiel ", group: "", listed: [] },
    { name: "no accent folding: e does not find é", search: "deus e fiel", group: "", listed: [] },
    { name: "accented search finds the accented text", search: "é fiel", group: "", listed: [FIEL] },
    { name: "a song without artist is searched by title only", search: "oce", group: "", listed: [LOOSE] },
    { name: "a chosen ministry leaves out songs without ministries", search: "", group: KIDS, listed: [SPACE, ARTIST] },
    { name: "search and ministry both apply", search: "deus", group: KIDS, listed: [ARTIST] },
    { name: "a ministry with no songs lists none", search: "", group: "g-outro", listed: [] },
  ])("$name", ({ search, group, listed }) => {
    expect(filterSongs(indexSongs(SONGS, GROUPS), search, group).map((s) => s.title)).toEqual(listed.map((s) => s.title));
  });
});

describe("duration text", () => {
  it.each([
    [0, "0:00"],
    [5, "0:05"],
    [225, "3:45"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [36000, "10:00:00"],
    [null, null],
  ])("%s seconds → %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
