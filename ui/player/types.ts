// What the player reads of a song and of a service: the columns of the local
// `songs` and `playlists` rows it shows. Rows with more columns fit as they are.

export interface PlayerSong {
  id: string;
  title: string;
  artist: string | null;
  thumbnail_url: string | null;
  duration_seconds: number | null;
}

export interface PlayerService {
  id: string;
  name: string;
}

/** Where a song being started came from: a service's queue and its place in it. */
export interface PlaybackContext {
  playlist: PlayerService | null;
  songs: readonly PlayerSong[];
  position: number | null;
}
