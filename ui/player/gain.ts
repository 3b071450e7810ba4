// The gain that brings a song to the common level. Every song plays at one
// integrated loudness so that the sound desk need not ride the fader between
// songs; the member's volume slider still applies on top of it.
//
// The target is −16 LUFS: the level of portable and streamed listening,
// a few dB under YouTube's own normalisation (about −14), so that the loud
// masters of most channels (−8 to −12) come down and the quieter ones
// (−18 to −24) need only a moderate lift. A lower level, such as
// broadcasting's −23, would leave most songs far under their usual loudness
// on a laptop's speakers and force every quiet song to be raised further
// into its peak limit; a higher one would have to lift almost every song.

import type { Loudness } from "../media/loudness";

export const TARGET_LUFS = -16;
/** No lift may bring a song's true peak above this. */
export const PEAK_CEILING_DBTP = -1;
/** The most a song is ever raised: a near-silent recording stays near silent. */
export const MAX_LIFT_DB = 20;

/**
 * The gain in dB for a song measured as `loudness` (null: not measured yet,
 * which plays at its own level). With the switch off every song plays at its
 * own level. Lowering a song needs no limit; a lift stops where the song's
 * true peak would pass the ceiling, and a song already above the ceiling is
 * never lifted (nor lowered for that reason: the peak is its own).
 */
export function songGainDb(loudness: Loudness | null, enabled: boolean): number {
  if (!enabled || !loudness || !Number.isFinite(loudness.integratedLufs)) return 0;
  const wanted = TARGET_LUFS - loudness.integratedLufs;
  if (wanted <= 0) return wanted;
  const room = Number.isFinite(loudness.truePeakDbtp) ? PEAK_CEILING_DBTP - loudness.truePeakDbtp : Infinity;
  return Math.max(0, Math.min(wanted, room, MAX_LIFT_DB));
}

/** A gain in dB as the factor applied to the signal. */
export function dbToFactor(db: number): number {
  return Math.pow(10, db / 20);
}
