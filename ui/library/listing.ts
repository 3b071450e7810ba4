import { formatTime } from "../player/time";
import type { LibrarySong } from "./types";

// Pure rules of the song lists: which songs a search and a ministry leave,
// and how a length is written.

/**
 * The songs a search and a chosen ministry leave, in the order given. The
 * search is lower-cased only: no accent folding and no trimming, so a
 * leading space must be in the title or artist too.
 */
export function filterSongs(
  songs: readonly LibrarySong[],
  groupsBySong: ReadonlyMap<string, readonly string[]>,
  search: string,
  groupId: string,
): LibrarySong[] {
  const needle = search.toLowerCase();
  return songs.filter((song) => {
    if (needle !== "") {
      const inTitle = song.title.toLowerCase().includes(needle);
      if (!inTitle && !(song.artist ?? "").toLowerCase().includes(needle)) return false;
    }
    return groupId === "" || (groupsBySong.get(song.id)?.includes(groupId) ?? false);
  });
}

/** m:ss under an hour, h:mm:ss from there; null when the length is not known. */
export function durationText(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return null;
  return formatTime(seconds);
}
