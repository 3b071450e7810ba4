import { create } from "zustand";

// Per service, the songs already played there, in marking order. Kept in the
// web view's local storage so that a service can be resumed after a restart.

export const PLAYED_KEY = "harmonela_played_by_playlist";

export type PlayedMap = Record<string, string[]>;

/**
 * The stored map, or an empty one for anything that is not a map from ids to
 * lists of ids: a missing or unreadable value, text that is not JSON, `null`,
 * an array, or an object holding a non-list (which the operations below would
 * otherwise trip over).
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
    if (!Array.isArray(songs) || !songs.every((s) => typeof s === "string")) return {};
    map[service] = [...(songs as string[])];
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

