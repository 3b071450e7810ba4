// Songs created by the add-song flow whose download has not succeeded yet.
// Each is written down on this computer before its download starts and
// crossed out once the download succeeded or the song has been removed from
// the backend again. A removal that could not reach the backend (the network
// that failed the download is usually down too) or that never ran (the
// application quit during the download) stays written down and is retried
// until the backend confirms it, so no song without audio outlives the flow.
import { deleteNewSong, deleteSongGroups, type Pair } from "../data/remote";
import { syncOrg } from "../data/sync";

export const PENDING_ROLLBACKS_KEY = "harmonela_pending_song_rollbacks";
const RETRY_MS = 60_000;

export interface PendingRollback {
  songId: string;
  orgId: string;
}

export interface RollbackRemote {
  deleteSongGroups: (songId: string) => Promise<Pair<null>>;
  deleteNewSong: (songId: string) => Promise<Pair<null>>;
  syncOrg: (orgId: string) => Promise<void>;
}

const defaultRemote: RollbackRemote = {
  deleteSongGroups: (id) => deleteSongGroups(id),
  deleteNewSong: (id) => deleteNewSong(id),
  syncOrg: (orgId) => syncOrg(orgId),
};

let remote: RollbackRemote = defaultRemote;

/** Replaces the backend calls (tests); answers the function that puts them back. */
export function setRollbackRemote(replacement: RollbackRemote): () => void {
  remote = replacement;
  return () => {
    remote = defaultRemote;
  };
}

function isPending(value: unknown): value is PendingRollback {
  const v = value as PendingRollback;
  return typeof v === "object" && v !== null && typeof v.songId === "string" && typeof v.orgId === "string";
}

export function pendingRollbacks(): PendingRollback[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PENDING_ROLLBACKS_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter(isPending) : [];
  } catch {
    return [];
  }
}

function store(list: PendingRollback[]): void {
  try {
    if (list.length === 0) localStorage.removeItem(PENDING_ROLLBACKS_KEY);
    else localStorage.setItem(PENDING_ROLLBACKS_KEY, JSON.stringify(list));
  } catch (err) {
    console.warn("[rollback] não foi possível gravar a lista de remoções pendentes:", err);
  }
}

/** Writes the song down before its download starts. */
export function rememberRollback(entry: PendingRollback): void {
  store([...pendingRollbacks().filter((p) => p.songId !== entry.songId), entry]);
}

/** Crosses the song out: its download succeeded or its removal went through. */
export function forgetRollback(songId: string): void {
  store(pendingRollbacks().filter((p) => p.songId !== songId));
}

/**
 * Removes the song's ministry links and then the song from the backend.
 * True when both went through; otherwise the song stays written down.
 */
export async function rollBackSong(entry: PendingRollback): Promise<boolean> {
  const links = await remote.deleteSongGroups(entry.songId);
  const song = links.error ? links : await remote.deleteNewSong(entry.songId);
  if (links.error || song.error) {
    console.warn("[rollback] remoção da música falhou, nova tentativa depois:", links.error ?? song.error);
    scheduleRetry();
    return false;
  }
  forgetRollback(entry.songId);
  return true;
}

let retryTimer: ReturnType<typeof setTimeout> | undefined;
let running: Promise<void> | null = null;

function scheduleRetry(): void {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => void retryPendingRollbacks(), RETRY_MS);
}

/** Retries every written-down removal once; one run at a time. */
export function retryPendingRollbacks(): Promise<void> {
  if (running) return running;
  running = (async () => {
    const synced = new Set<string>();
    for (const entry of pendingRollbacks()) {
      if (await rollBackSong(entry)) synced.add(entry.orgId);
    }
    // The local copy may hold the song from a sync made meanwhile.
    for (const orgId of synced) {
      await remote.syncOrg(orgId).catch((err) => console.warn("[rollback] sincronização falhou:", err));
    }
  })().finally(() => {
    running = null;
  });
  return running;
}

/**
 * Retries now, whenever the network comes back, and on a timer while any
 * removal is still pending. Answers the function that stops it.
 */
export function watchPendingRollbacks(): () => void {
  const onOnline = () => void retryPendingRollbacks();
  window.addEventListener("online", onOnline);
  void retryPendingRollbacks();
  return () => {
    window.removeEventListener("online", onOnline);
    clearTimeout(retryTimer);
  };
}
