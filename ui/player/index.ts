export { MiniPlayer } from "./MiniPlayer";
export { usePlayerStore } from "./playerStore";
export { usePlayedStore, PLAYED_KEY } from "./playedStore";
export {
  startPlayback,
  togglePlayPause,
  playNext,
  playPrevious,
  seekTo,
  handleSongEnd,
  toggleMute,
  changeVolume,
} from "./operations";
export type { StartOutcome } from "./operations";
export { pauseAudio } from "./audioEngine";
export { formatTime } from "../common/time";
export type { PlayerSong, PlayerService, PlaybackContext } from "./types";
export { scheduleWarmUp } from "./warmUp";
