// The player's state for the desktop's media controls (the host publishes
// the player to the desktop; its requests come back as host events).
import { invoke } from "./core";

export type NowPlayingStatus = "playing" | "paused" | "stopped";

export interface NowPlayingReport {
  /** The song's id; null without a song. */
  track: string | null;
  title: string;
  artist: string | null;
  /** Only an address the desktop can fetch now (none offline). */
  artUrl: string | null;
  /** Seconds; 0 while unknown. */
  length: number;
  position: number;
  status: NowPlayingStatus;
  canGoNext: boolean;
  canGoPrevious: boolean;
}

export function updateNowPlaying(report: NowPlayingReport): Promise<void> {
  return invoke<void>("now_playing.update", { ...report });
}
