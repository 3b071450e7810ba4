// The coming week's songs, downloaded without a click: a team prepares during
// the week and plays where the network may be poor, so every song of a
// service running now or starting within seven days is fetched ahead, in the
// queue's lower lane (the member's own requests always go first).
//
// It runs after each successful sync and when the network comes back, while
// the application is online, signed in, with an organisation and the switch
// on; when any of these ends, the automatic entries that have not started
// are withdrawn. A song whose file was removed here (a failed or cancelled
// download, "Apagar do dispositivo") is not queued again until the next start.
import { create } from "zustand";
import { useAuthStore } from "../data/authStore";
import { getDb } from "../data/db";
import { readFlag, writeFlag } from "../data/localFlag";
import { useOnlineStore } from "../data/online";
import { selectedOrgId, subscribeSelectedOrg } from "../data/selectedOrg";
import { SELECT_PLAYLISTS_BY_ORG, SELECT_SERVICE_SONG_LINKS_BY_ORG } from "../data/statements";
import { subscribeSyncCompleted } from "../data/sync";
import { hasAudioFile, loadAudioFolder } from "./audioFolder";
import { subscribeAudioChanges } from "./audioStore";
import { useDownloadQueue } from "./downloadQueue";

export const AUTO_DOWNLOAD_KEY = "harmonela_auto_download_week";

export interface WeekService {
  id: string;
  scheduled_at: string;
  scheduled_end: string;
}

export interface WeekLink {
  playlist_id: string;
  song_id: string;
  position: number;
  youtube_url: string;
}

export interface WeekSong {
  songId: string;
  youtubeUrl: string;
}

/** The same wall-clock time seven calendar days after `now`, in the computer's time zone. */
export function weekAhead(now: number): number {
  const at = new Date(now);
  // Calendar days, not 7 × 24 hours: across a change of the clocks the
  // week still ends at the same hour of the day.
  at.setDate(at.getDate() + 7);
  return at.getTime();
}

/**
 * The songs of every service running at `now` or starting within the week
 * after it, each once: by service start, then by position in the service.
 */
export function weekSongs(services: readonly WeekService[], links: readonly WeekLink[], now: number): WeekSong[] {
  const end = weekAhead(now);
  const chosen = services
    .map((service, index) => ({ id: service.id, index, start: Date.parse(service.scheduled_at), stop: Date.parse(service.scheduled_end) }))
    .filter(({ start, stop }) => (start <= now && now <= stop) || (start > now && start <= end))
    .sort((a, b) => a.start - b.start || a.index - b.index);
  const byService = new Map<string, WeekLink[]>();
  for (const link of links) {
    const list = byService.get(link.playlist_id);
    if (list) list.push(link);
    else byService.set(link.playlist_id, [link]);
  }
  const seen = new Set<string>();
  const out: WeekSong[] = [];
  for (const { id } of chosen) {
    const own = [...(byService.get(id) ?? [])].sort((a, b) => a.position - b.position);
    for (const link of own) {
      if (seen.has(link.song_id)) continue;
      seen.add(link.song_id);
      out.push({ songId: link.song_id, youtubeUrl: link.youtube_url });
    }
  }
  return out;
}

export interface WeekPrepState {
  /** The switch "Baixar automaticamente as músicas da semana". */
  enabled: boolean;
  /** The week's songs as last worked out, for the count of the line. */
  weekSongIds: readonly string[];
}

export const useWeekPrep = create<WeekPrepState>()(() => ({ enabled: readFlag(AUTO_DOWNLOAD_KEY), weekSongIds: [] }));

/** Turns the automatic downloads on or off on this computer. */
export function setAutoDownloadWeek(enabled: boolean): void {
  writeFlag(AUTO_DOWNLOAD_KEY, enabled, "weekDownloads");
  useWeekPrep.setState({ enabled });
}

// Songs not queued again automatically in this run.
const heldBack = new Set<string>();
// Each look at the week takes a number; only the newest may queue.
let generation = 0;

/** The organisation to prepare, or null when a condition is missing. */
function preparingOrg(): string | null {
  if (!useWeekPrep.getState().enabled) return null;
  if (!useOnlineStore.getState().online) return null;
  if (!useAuthStore.getState().user) return null;
  return selectedOrgId();
}

/** Works out the organisation's week from the local cache and queues its songs without audio. */
export async function queueWeek(orgId: string): Promise<void> {
  const mine = ++generation;
  try {
    const db = await getDb();
    const [services, links] = await Promise.all([
      db.select<WeekService>(SELECT_PLAYLISTS_BY_ORG, [orgId]),
      db.select<WeekLink>(SELECT_SERVICE_SONG_LINKS_BY_ORG, [orgId]),
    ]);
    await loadAudioFolder();
    // Withdrawn, switched off or another organisation meanwhile.
    if (mine !== generation || preparingOrg() !== orgId) return;
    const week = weekSongs(services, links, Date.now());
    useWeekPrep.setState({ weekSongIds: week.map((s) => s.songId) });
    const queue = useDownloadQueue.getState();
    for (const { songId, youtubeUrl } of week) {
      if (!hasAudioFile(songId) && !heldBack.has(songId)) queue.enqueueAuto(songId, youtubeUrl);
    }
  } catch (err) {
    console.error("[weekDownloads] não foi possível ler a semana:", err);
  }
}

function withdraw(): void {
  generation++;
  useDownloadQueue.getState().withdrawAuto();
}

function prepare(): void {
  const orgId = preparingOrg();
  if (orgId) void queueWeek(orgId);
}

/** Starts watching for the moments to prepare the week; answers the stop. */
export function startWeekDownloads(): () => void {
  const stops = [
    subscribeSyncCompleted((orgId) => {
      if (orgId === preparingOrg()) void queueWeek(orgId);
    }),
    useOnlineStore.subscribe((now, before) => {
      if (now.online === before.online) return;
      if (now.online) prepare();
      else withdraw();
    }),
    useAuthStore.subscribe((now, before) => {
      if (!now.user && before.user) withdraw();
    }),
    // The new organisation's sync brings its own week.
    subscribeSelectedOrg(() => {
      useWeekPrep.setState({ weekSongIds: [] });
      withdraw();
    }),
    useWeekPrep.subscribe((now, before) => {
      if (now.enabled === before.enabled) return;
      if (now.enabled) prepare();
      else withdraw();
    }),
    // Removed here: by a failure's or a cancel's clean-up, or by the member.
    subscribeAudioChanges((change) => {
      if (change.kind === "removed") heldBack.add(change.songId);
    }),
    useDownloadQueue.getState().subscribeCanceled((songId) => heldBack.add(songId)),
    useDownloadQueue.subscribe((now, before) => {
      for (const [songId, entry] of Object.entries(now.byId)) {
        if (entry.lane === "auto" && entry.state === "error" && before.byId[songId]?.state !== "error") heldBack.add(songId);
      }
    }),
  ];
  prepare();
  return () => {
    for (const stop of stops) stop();
    withdraw();
  };
}

/** Whether automatic entries remain in the queue (waiting or running). */
export function hasAutoEntries(byId: Readonly<Record<string, { lane: string; state: string }>>): boolean {
  return Object.values(byId).some((e) => e.lane === "auto" && e.state !== "error");
}
