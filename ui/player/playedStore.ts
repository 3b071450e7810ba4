import { create } from "zustand";

// Per service, the songs already played there, in marking order. Kept in the
// web view's local storage so that a service can be resumed after a restart.

export const PLAYED_KEY = "harmonela_played_by_playlist";

export type PlayedMap = Record<string, string[]>;

/**
 * The stored map as far as it can be read. A missing or unreadable value,
 * text that is not JSON, or JSON that is not an object (`null`, an array)
 * gives an empty map. Inside the object each service stands on its own: a
 * service whose value is not a list is left out, and a list keeps its text
 * ids only, so one damaged entry does not cost every other service its marks
 * (the next write would otherwise store that loss).
 */
export function parsePlayed(text: string | null): PlayedMap {
  if (text === null) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  const map: PlayedMap = {};
  for (const [service, songs] of Object.entries(value as Record<string, unknown>)) {
    if (!Array.isArray(songs)) continue;
    map[service] = songs.filter((s): s is string => typeof s === "string");
  }
  return map;
}

function readStored(): PlayedMap {
  try {
    return parsePlayed(localStorage.getItem(PLAYED_KEY));
  } catch {
    return {};
  }
}

function writeStored(map: PlayedMap): void {
  try {
    localStorage.setItem(PLAYED_KEY, JSON.stringify(map));
  } catch {
    // Full or unavailable storage: the marks still hold for this run.
  }
}

export interface PlayedState {
  playedByPlaylist: PlayedMap;
  markPlayed: (serviceId: string, songId: string) => void;
  unmarkPlayed: (serviceId: string, songId: string) => void;
  clearPlayed: (serviceId: string) => void;
  isPlayed: (serviceId: string, songId: string) => boolean;
}

export const usePlayedStore = create<PlayedState>()((set, get) => {
  const change = (next: PlayedMap) => {
    set({ playedByPlaylist: next });
    writeStored(next);
  };
  return {
    playedByPlaylist: readStored(),
    markPlayed: (serviceId, songId) => {
      const map = get().playedByPlaylist;
      const list = map[serviceId] ?? [];
      if (list.includes(songId)) return;
      change({ ...map, [serviceId]: [...list, songId] });
    },
    unmarkPlayed: (serviceId, songId) => {
      const map = get().playedByPlaylist;
      const list = map[serviceId];
      if (!list?.includes(songId)) return;
      const rest = list.filter((id) => id !== songId);
      const next = { ...map };
      if (rest.length > 0) next[serviceId] = rest;
      else delete next[serviceId];
      change(next);
    },
    clearPlayed: (serviceId) => {
      const map = get().playedByPlaylist;
      if (!(serviceId in map)) return;
      const next = { ...map };
      delete next[serviceId];
      change(next);
    },
    isPlayed: (serviceId, songId) => get().playedByPlaylist[serviceId]?.includes(songId) ?? false,
  };
});

