import type { SongType } from "./remote";

/** A row of the local `songs` table. */
export interface LibrarySong {
  id: string;
  org_id: string;
  youtube_url: string;
  title: string;
  artist: string | null;
  thumbnail_url: string | null;
  duration_seconds: number | null;
  song_type: SongType | string | null;
  created_at: string;
  updated_at: string;
}

/** A ministry as the song screens name it. */
export interface MinistryName {
  id: string;
  name: string;
}
