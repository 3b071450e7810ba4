import { create } from "zustand";
import type { LibrarySong } from "../data/librarySong";

// What the song screens share: which song dialog is open, and a counter that
// every song list reloads on, so a change made in one place reaches them all.

export interface LibraryUiState {
  showAddSong: boolean;
  openAddSong: () => void;
  closeAddSong: () => void;
  librarySeed: number;
  bumpLibrary: () => void;
  songToEdit: LibrarySong | null;
  /** The song's ministry ids when the editor was opened. */
  songToEditGroups: readonly string[];
  openEditSong: (song: LibrarySong, groupIds: readonly string[]) => void;
  closeEditSong: () => void;
}

export const useLibraryUiStore = create<LibraryUiState>()((set) => ({
  showAddSong: false,
  openAddSong: () => set({ showAddSong: true }),
  closeAddSong: () => set({ showAddSong: false }),
  librarySeed: 0,
  bumpLibrary: () => set((s) => ({ librarySeed: s.librarySeed + 1 })),
  songToEdit: null,
  songToEditGroups: [],
  openEditSong: (song, groupIds) => set({ songToEdit: song, songToEditGroups: [...groupIds] }),
  closeEditSong: () => set({ songToEdit: null, songToEditGroups: [] }),
}));
