// A song of a service counts as played once 70 % of it has sounded. The rule
// is fed every change of the displayed position, the duration, the song or
// the service, and keeps what it needs between calls in a small memory.

export const PLAYED_SHARE = 0.7;

export interface PlayedRuleMemory {
  /** The service:song key of the last change seen. */
  lastKey: string | null;
  /** The key already marked under the current song, if any. */
  markedKey: string | null;
}

export const freshPlayedRuleMemory = (): PlayedRuleMemory => ({ lastKey: null, markedKey: null });

export interface PlayedRuleInput {
  serviceId: string | null;
  songId: string | null;
  position: number;
  duration: number;
}

/**
 * Whether this change marks the song played; updates `memory`. The first
 * change seen for a new song never marks: the position shown then may still
 * be the previous song's.
 */
export function playedRuleStep(memory: PlayedRuleMemory, input: PlayedRuleInput): boolean {
  if (!input.serviceId || !input.songId) return false;
  const key = `${input.serviceId}:${input.songId}`;
  if (key !== memory.lastKey) {
    memory.lastKey = key;
    memory.markedKey = null;
    return false;
  }
  if (memory.markedKey === key) return false;
  if (input.duration > 0 && input.position / input.duration >= PLAYED_SHARE) {
    memory.markedKey = key;
    return true;
  }
  return false;
}
