import { formatTime } from "../common/time";
import type { LibrarySong } from "../data/librarySong";

// Pure rules of the song lists: which songs a search and a ministry leave,
// and how a length is written.

/**
 * Songs made ready for searching: each title and artist lower-cased once, so
 * a keystroke compares strings and does not build thousands of new ones.
 */
export interface SongIndex {
  songs: readonly LibrarySong[];
  groupsBySong: ReadonlyMap<string, readonly string[]>;
  titles: readonly string[];
  artists: readonly string[];
}

export function indexSongs(songs: readonly LibrarySong[], groupsBySong: ReadonlyMap<string, readonly string[]>): SongIndex {
  return {
    songs,
    groupsBySong,
    titles: songs.map((s) => s.title.toLowerCase()),
    artists: songs.map((s) => (s.artist ?? "").toLowerCase()),
  };
}

/**
 * The songs a search and a chosen ministry leave, in the order given. The
 * search is lower-cased only: no accent folding and no trimming, so a
 * leading space must be in the title or artist too. With neither, the very
 * list indexed (the same array).
 */
export function filterSongs(index: SongIndex, search: string, groupId: string): readonly LibrarySong[] {
  const { songs, groupsBySong, titles, artists } = index;
  if (search === "" && groupId === "") return songs;
  const needle = search.toLowerCase();
  const out: LibrarySong[] = [];
  for (let i = 0; i < songs.length; i++) {
    if (needle !== "" && !titles[i]!.includes(needle) && !artists[i]!.includes(needle)) continue;
    const song = songs[i]!;
    if (groupId !== "" && !(groupsBySong.get(song.id)?.includes(groupId) ?? false)) continue;
    out.push(song);
  }
  return out;
}

/** m:ss under an hour, h:mm:ss from there; null when the length is not known. */
export function durationText(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return null;
  return formatTime(seconds);
}
