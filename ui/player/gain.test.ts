import { describe, expect, it } from "vitest";
import { MAX_LIFT_DB, PEAK_CEILING_DBTP, TARGET_LUFS, dbToFactor, songGainDb } from "./gain";

const m = (integratedLufs: number, truePeakDbtp: number) => ({ integratedLufs, truePeakDbtp });

describe("songGainDb", () => {
  it.each([
    // name, measurement, switch, gain
    ["a loud master comes down to the target", m(-8, 0.4), true, -8],
    ["a song at the target stays", m(-16, -3), true, 0],
    ["a quiet song with room is lifted all the way", m(-24, -12), true, 8],
    ["a quiet song is lifted only until its true peak reaches the ceiling", m(-24, -4), true, 3],
    ["a quiet song already at the ceiling is not lifted", m(-22, -1), true, 0],
    ["a quiet song peaking above the ceiling is neither lifted nor lowered", m(-20, 0.5), true, 0],
    ["a loud song peaking above the ceiling still comes down", m(-10, 1.2), true, -6],
    ["a near-silent recording is lifted at most the largest lift", m(-70, -200), true, MAX_LIFT_DB],
    ["not measured: its own level", null, true, 0],
    ["switch off: its own level, however loud", m(-8, 0.4), false, 0],
    ["switch off: its own level, however quiet", m(-30, -20), false, 0],
    ["a measurement without a finite loudness counts as none", m(-Infinity, -200), true, 0],
  ] as const)("%s", (_name, loudness, enabled, gain) => {
    expect(songGainDb(loudness, enabled)).toBeCloseTo(gain, 9);
  });

  it("never brings a true peak above the ceiling by a lift", () => {
    for (let i = -40; i <= -5; i += 0.5)
      for (let peak = -30; peak <= 2; peak += 0.25) {
        const gain = songGainDb(m(i, peak), true);
        if (gain > 0) expect(peak + gain).toBeLessThanOrEqual(PEAK_CEILING_DBTP + 1e-9);
        expect(gain).toBeLessThanOrEqual(Math.max(0, TARGET_LUFS - i));
      }
  });
});

describe("dbToFactor", () => {
  it.each([
    [0, 1],
    [-6.0206, 0.5],
    [20, 10],
    [-20, 0.1],
  ])("%d dB is a factor of %d", (db, factor) => {
    expect(dbToFactor(db)).toBeCloseTo(factor, 4);
  });
});
