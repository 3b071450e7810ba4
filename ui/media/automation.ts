// Hooks for the end-to-end tests, loaded only by the test build: the real
// download queue, look-ups and export of the running application, driven
// without the screens that will call them, and a trace of what the queue
// showed (every change of every entry, in order).
import { findAudioFile } from "./audioStore";
import { useDownloadQueue } from "./downloadQueue";
import type { QueueEntry } from "./downloadQueue";
import { setAutoDownloadWeek, useWeekPrep } from "./weekDownloads";
import { exportSongToMp3, fetchYoutubeMetadata, getPreviewUrl, searchYoutube } from "./youtube";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

interface TraceEntry {
  at: number;
  songId: string;
  /** "completed" and "canceled" come from the listeners; the others are entry states. */
  state: QueueEntry["state"] | "gone" | "completed" | "canceled";
  progress?: number;
  error?: string;
}

const trace: TraceEntry[] = [];
const queue = useDownloadQueue;
queue.subscribe((now, before) => {
  for (const [songId, entry] of Object.entries(now.byId)) {
    const old = before.byId[songId];
    if (old !== entry) trace.push({ at: performance.now(), songId, state: entry.state, progress: entry.progress, error: entry.error });
  }
  for (const songId of Object.keys(before.byId))
    if (!(songId in now.byId)) trace.push({ at: performance.now(), songId, state: "gone" });
});
queue.getState().subscribeCompleted((songId) => trace.push({ at: performance.now(), songId, state: "completed" }));
queue.getState().subscribeCanceled((songId) => trace.push({ at: performance.now(), songId, state: "canceled" }));

// The object is shared with the other hooks: add keys, never replace it.
const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  downloadTrace: trace,
  enqueueDownload: (songId: string, youtubeUrl: string) => queue.getState().enqueue(songId, youtubeUrl),
  cancelDownload: (songId: string) => queue.getState().cancel(songId),
  downloadQueue: () => queue.getState().byId,
  findAudioFile,
  exportSongToMp3,
  fetchYoutubeMetadata,
  searchYoutube,
  getPreviewUrl,
  setAutoDownloadWeek,
  weekPrep: () => useWeekPrep.getState(),
  mediaReady: true,
});
