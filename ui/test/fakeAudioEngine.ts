// The audio engine's operations as mocks, for tests of what drives it:
//   vi.mock("./audioEngine", () => import("./fakeAudioEngine"));
// Position and duration read 0 unless a test gives them values.
import { vi } from "vitest";

export const loadAndPlay = vi.fn();
export const replayCurrent = vi.fn();
export const pauseAudio = vi.fn();
export const resumeAudio = vi.fn();
export const seekAudio = vi.fn();
export const setAudioVolume = vi.fn();
export const getAudioPosition = vi.fn(() => 0);
export const getAudioDuration = vi.fn(() => 0);
export const setSongGain = vi.fn();
