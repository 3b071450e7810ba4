export { useLibraryUiStore } from "./libraryUiStore";
export type { LibraryUiState } from "./libraryUiStore";
export { SongCard, JUST_COMPLETED_MS } from "./SongCard";
export type { SongCardProps, PlaylistContext } from "./SongCard";
export { SONG_TYPES, songTypeOf } from "./songTypes";
export type { SongTypeLook } from "./songTypes";
export { filterSongs, durationText } from "./listing";
export { syncAfterChange, STALE_LIST_TITLE, STALE_LIST_BODY } from "./songActions";
export type { LibrarySong, MinistryName } from "./types";
