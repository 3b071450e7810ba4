import { describe, expect, it } from "vitest";
import { freshPlayedRuleMemory, playedRuleStep, type PlayedRuleInput } from "./playedRule";

// Each case feeds the rule a run of changes (service, song, position,
// duration) and lists which of them marked the song.
type Change = [service: string | null, song: string | null, position: number, duration: number];

const cases: { name: string; changes: Change[]; marks: number[] }[] = [
  {
    name: "marks once on reaching 70 %",
    changes: [["p", "a", 0, 100], ["p", "a", 50, 100], ["p", "a", 70, 100], ["p", "a", 80, 100]],
    marks: [2],
  },
  {
    name: "not again after seeking back and passing 70 % a second time",
    changes: [["p", "a", 0, 100], ["p", "a", 75, 100], ["p", "a", 10, 100], ["p", "a", 90, 100]],
    marks: [1],
  },
  {
    name: "a new song is not marked on the first change after it came, even past 70 %",
    changes: [["p", "a", 0, 100], ["p", "a", 95, 100], ["p", "b", 95, 100], ["p", "b", 96, 100]],
    marks: [1, 3],
  },
  {
    name: "coming back to a song counts as new and can mark it again",
    changes: [["p", "a", 0, 100], ["p", "a", 80, 100], ["p", "b", 0, 100], ["p", "a", 0, 100], ["p", "a", 85, 100]],
    marks: [1, 4],
  },
  {
    name: "the same song in another service is another key",
    changes: [["p", "a", 0, 100], ["p", "a", 80, 100], ["q", "a", 80, 100], ["q", "a", 81, 100]],
    marks: [1, 3],
  },
  {
    name: "without a service nothing is marked",
    changes: [[null, "a", 0, 100], [null, "a", 90, 100], [null, "a", 99, 100]],
    marks: [],
  },
  {
    name: "an unknown duration never marks",
    changes: [["p", "a", 0, 0], ["p", "a", 90, 0]],
    marks: [],
  },
];

describe("the 70 % rule", () => {
  it.each(cases)("$name", ({ changes, marks }) => {
    const memory = freshPlayedRuleMemory();
    const marked = changes.flatMap(([serviceId, songId, position, duration], i) => {
      const input: PlayedRuleInput = { serviceId, songId, position, duration };
      return playedRuleStep(memory, input) ? [i] : [];
    });
    expect(marked).toEqual(marks);
  });
});
