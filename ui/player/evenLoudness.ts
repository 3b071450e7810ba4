// The switch "Volume igual entre as músicas": on by default, kept on this
// computer under its own local-storage key.
import { create } from "zustand";
import { readFlag, writeFlag } from "../data/localFlag";

export const EVEN_LOUDNESS_KEY = "harmonela_even_loudness";
export const EVEN_LOUDNESS_LABEL = "Volume igual entre as músicas";

export const useEvenLoudness = create<{ enabled: boolean }>()(() => ({ enabled: readFlag(EVEN_LOUDNESS_KEY) }));

/** Turns the common level on or off; the song playing takes it at once. */
export function setEvenLoudness(enabled: boolean): void {
  writeFlag(EVEN_LOUDNESS_KEY, enabled, "evenLoudness");
  useEvenLoudness.setState({ enabled });
}
