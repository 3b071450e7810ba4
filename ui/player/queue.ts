import type { PlayerSong } from "./types";

// The expanded player's queue as it is shown: the current song on top, then
// the songs still to play, then those already played, each group in queue
// order. Reordering works on this shown list.

export function queueDisplayOrder(
  songs: readonly PlayerSong[],
  currentId: string | null,
  played: ReadonlySet<string>,
): PlayerSong[] {
  const current = songs.filter((s) => s.id === currentId).slice(0, 1);
  const rest = songs.filter((s) => s !== current[0]);
  return [...current, ...rest.filter((s) => !played.has(s.id)), ...rest.filter((s) => played.has(s.id))];
}

/** Rows that can be dragged: neither the current song nor a played one. */
export function canDrag(song: PlayerSong, currentId: string | null, played: ReadonlySet<string>): boolean {
  return song.id !== currentId && !played.has(song.id);
}

/**
 * The drop target for hovering over the row at `index` of the shown list:
 * never above or on the current song, never below the first played row
 * other than the current one (the list's length when there is none).
 */
export function clampDropTarget(
  index: number,
  display: readonly PlayerSong[],
  currentId: string | null,
  played: ReadonlySet<string>,
): number {
  const currentIndex = display.findIndex((s) => s.id === currentId);
  const firstPlayed = display.findIndex((s) => s.id !== currentId && played.has(s.id));
  const low = currentIndex + 1;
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
