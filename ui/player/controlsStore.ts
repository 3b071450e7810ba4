import { create } from "zustand";

// The controller's own state, shared by the bar and the expanded view: the
// playback modes, the displayed position and duration, and the mute flag with
// the volume to come back to. None of it outlives the run.

export type RepeatMode = "none" | "one";

export interface ControlsState {
  repeatMode: RepeatMode;
  autoplay: boolean;
  /** Seconds, as last read by the tick or set by a seek. */
  position: number;
  duration: number;
  muted: boolean;
  rememberedVolume: number;
}

export const useControlsStore = create<ControlsState>()(() => ({
  repeatMode: "none",
  autoplay: false,
  position: 0,
  duration: 0,
  muted: false,
  rememberedVolume: 1,
}));
