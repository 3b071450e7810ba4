import type { PlayerSong } from "./types";

// The expanded player's queue as it is shown: the current song on top, then
// the songs still to play, then those already played, each group in queue
// order. Reordering works on this shown list.
//
// A service may hold a song twice (an opening song sung again at the close),
// so a row is a place in the queue, not a song: its index in the playing
// order tells the two copies apart.

export interface QueueEntry {
  song: PlayerSong;
  /** The place in the playing order (`playlistSongs`). */
  index: number;
}

/**
 * The place of a song in the queue: `position` when that place holds it,
 * else the first place that does; null when the song is not queued.
 */
export function placeOf(songs: readonly PlayerSong[], songId: string | null, position: number | null): number | null {
  if (songId === null) return null;
  if (position !== null && songs[position]?.id === songId) return position;
  const found = songs.findIndex((s) => s.id === songId);
  return found >= 0 ? found : null;
}

export function queueDisplayOrder(
  songs: readonly PlayerSong[],
  current: number | null,
  played: ReadonlySet<string>,
): QueueEntry[] {
  const entries = songs.map((song, index) => ({ song, index }));
  const top = entries.filter((e) => e.index === current);
  const rest = entries.filter((e) => e.index !== current);
  return [...top, ...rest.filter((e) => !played.has(e.song.id)), ...rest.filter((e) => played.has(e.song.id))];
}

/** Rows that can be dragged: neither the current place nor a played song. */
export function canDrag(entry: QueueEntry, current: number | null, played: ReadonlySet<string>): boolean {
  return entry.index !== current && !played.has(entry.song.id);
}

/**
 * The drop target for hovering over the row at `index` of the shown list:
 * never above or on the current song, never below the first played row
 * other than the current one (the list's length when there is none).
 */
export function clampDropTarget(
  index: number,
  display: readonly QueueEntry[],
  current: number | null,
  played: ReadonlySet<string>,
): number {
  const currentRow = display.findIndex((e) => e.index === current);
  const firstPlayed = display.findIndex((e) => e.index !== current && played.has(e.song.id));
  const low = currentRow + 1;
  const high = firstPlayed >= 0 ? firstPlayed : display.length;
  return Math.min(high, Math.max(low, index));
}

/** The shown list with the row at `source` moved before the row at `target`. */
export function moveRow<T>(display: readonly T[], source: number, target: number): T[] {
  const list = [...display];
  const [row] = list.splice(source, 1);
  if (row === undefined) return list;
  list.splice(target > source ? target - 1 : target, 0, row);
  return list;
}
