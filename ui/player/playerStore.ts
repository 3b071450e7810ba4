import { create } from "zustand";
import type { PlaybackContext, PlayerService, PlayerSong } from "./types";

// The player's shared state: what is current, the queue it came from and
// whether it counts as playing. Every screen reads it; the operations in
// ./operations drive it together with the audio engine.

export interface PlayerState {
  currentSong: PlayerSong | null;
  currentPlaylist: PlayerService | null;
  playlistSongs: PlayerSong[];
  playlistPosition: number | null;
  isPlaying: boolean;
  volume: number;

  play: (song: PlayerSong, context?: Partial<PlaybackContext>) => void;
  pause: () => void;
  resume: () => void;
  setVolume: (volume: number) => void;
  setPlaylistSongs: (songs: readonly PlayerSong[]) => void;
  /** Makes the queue's song at `index` current; false (and no change) when there is none. */
  moveTo: (index: number) => boolean;
  nextInPlaylist: () => PlayerSong | null;
  previousInPlaylist: () => PlayerSong | null;
}

export const usePlayerStore = create<PlayerState>()((set, get) => ({
  currentSong: null,
  currentPlaylist: null,
  playlistSongs: [],
  playlistPosition: null,
  isPlaying: false,
  volume: 1,

  play: (song, context) =>
    set({
      currentSong: song,
      isPlaying: true,
      currentPlaylist: context?.playlist ?? null,
      playlistSongs: context?.songs ? [...context.songs] : [],
      playlistPosition: context?.position ?? null,
    }),
  pause: () => set({ isPlaying: false }),
  resume: () => set({ isPlaying: true }),
  setVolume: (volume) => set({ volume }),
  setPlaylistSongs: (songs) => {
    const current = get().currentSong;
    const index = current ? songs.findIndex((s) => s.id === current.id) : -1;
    set({ playlistSongs: [...songs], playlistPosition: index >= 0 ? index : null });
  },
  moveTo: (index) => {
    const song = get().playlistSongs[index];
    if (!song) return false;
    set({ playlistPosition: index, currentSong: song });
    return true;
  },
  nextInPlaylist: () => {
    const { playlistPosition: at, playlistSongs } = get();
    if (at === null || at >= playlistSongs.length - 1) return null;
    get().moveTo(at + 1);
    return get().currentSong;
  },
  previousInPlaylist: () => {
    const { playlistPosition: at } = get();
    if (at === null || at <= 0) return null;
    get().moveTo(at - 1);
    return get().currentSong;
  },
}));
