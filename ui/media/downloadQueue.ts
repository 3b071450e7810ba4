// The application's download queue: songs waiting for their audio, fetched
// one job at a time, with listeners told when a song's download completed or
// was cancelled. Kept in memory only; a new run starts empty.
//
// Two lanes: songs the member asked for ("hand") always start before songs
// queued by the week's automatic downloads ("auto"), whenever they were
// queued; within a lane the order of first entry holds.
import { create } from "zustand";
import { CANCELED, startDownload } from "./download";
import type { DownloadJob } from "./download";

export type QueueState = "queued" | "downloading" | "error";
export type QueueLane = "hand" | "auto";

export interface QueueEntry {
  state: QueueState;
  progress: number;
  youtubeUrl: string;
  lane: QueueLane;
  /** Present in state "error" only. */
  error?: string;
}

export type SongListener = (songId: string) => void;

export interface DownloadQueue {
  /** Entries in the order their song first entered. */
  byId: Record<string, QueueEntry>;
  onCompleted: Set<SongListener>;
  onCanceled: Set<SongListener>;
  /** The member's request: ahead of every automatic entry, including one of this song. */
  enqueue(songId: string, youtubeUrl: string): void;
  /** An automatic entry, for a song that has no entry at all. */
  enqueueAuto(songId: string, youtubeUrl: string): void;
  /** Removes the automatic entries that have not started; the running one finishes. */
  withdrawAuto(): void;
  cancel(songId: string): void;
  subscribeCompleted(listener: SongListener): () => void;
  subscribeCanceled(listener: SongListener): () => void;
}

/** What a song card shows of a song's place in the queue. */
export type DownloadView =
  | { kind: "idle" }
  | { kind: "queued" }
  | { kind: "downloading"; progress: number }
  | { kind: "error"; message: string };

export function downloadViewOf(entry: QueueEntry | undefined): DownloadView {
  if (!entry) return { kind: "idle" };
  if (entry.state === "queued") return { kind: "queued" };
  if (entry.state === "downloading") return { kind: "downloading", progress: entry.progress };
  return { kind: "error", message: entry.error || "Falha" };
}

// The one job the queue runs, beside the store (nothing draws it).
let active: { songId: string; job: DownloadJob; token: number } | null = null;
let nextToken = 1;
// Which job an entry belongs to: a report or an outcome of any other job
// (one cancelled before the song was queued again) is not the entry's.
const owner = new Map<string, number>();
// Songs whose earlier job is still touching their files; a new job of such
// a song waits for it to end.
const unsettled = new Map<string, Promise<void>>();

function tell(listeners: Set<SongListener>, songId: string): void {
  for (const listener of [...listeners]) {
    try {
      listener(songId);
    } catch (err) {
      console.error("[downloadQueue] ouvinte falhou:", err);
    }
  }
}

function settling(songId: string, work: Promise<unknown>): void {
  const before = unsettled.get(songId);
  const all = Promise.all([before, work.catch(() => {})]).then(() => {});
  unsettled.set(songId, all);
  void all.then(() => {
    if (unsettled.get(songId) === all) unsettled.delete(songId);
    pump();
  });
}

function withoutEntry(byId: Record<string, QueueEntry>, songId: string): Record<string, QueueEntry> {
  const next = { ...byId };
  delete next[songId];
  return next;
}

export const useDownloadQueue = create<DownloadQueue>()((set, get) => ({
  byId: {},
  onCompleted: new Set(),
  onCanceled: new Set(),

  enqueue(songId, youtubeUrl) {
    const entry = get().byId[songId];
    if (entry && entry.state !== "error") {
      // Asked for by the member: it leaves the lower lane.
      if (entry.lane === "auto") set({ byId: { ...get().byId, [songId]: { ...entry, lane: "hand" } } });
      return;
    }
    // Replacing the value keeps the song's place in the order.
    set({ byId: { ...get().byId, [songId]: { state: "queued", progress: 0, youtubeUrl, lane: "hand" } } });
    pump();
  },

  enqueueAuto(songId, youtubeUrl) {
    if (get().byId[songId]) return;
    set({ byId: { ...get().byId, [songId]: { state: "queued", progress: 0, youtubeUrl, lane: "auto" } } });
    pump();
  },

  withdrawAuto() {
    const byId = get().byId;
    const kept = Object.fromEntries(
      Object.entries(byId).filter(([, e]) => !(e.lane === "auto" && e.state === "queued")),
    );
    if (Object.keys(kept).length !== Object.keys(byId).length) set({ byId: kept });
  },

  cancel(songId) {
    if (active?.songId === songId) {
      // The slot is free at once; the process is stopped meanwhile.
      active.job.cancel();
      active = null;
    }
    owner.delete(songId);
    set({ byId: withoutEntry(get().byId, songId) });
    // The job removes what it wrote; a file the song had before stays.
    tell(get().onCanceled, songId);
    pump();
  },

  subscribeCompleted(listener) {
    get().onCompleted.add(listener);
    return () => void get().onCompleted.delete(listener);
  },

  subscribeCanceled(listener) {
    get().onCanceled.add(listener);
    return () => void get().onCanceled.delete(listener);
  },
}));

function owns(songId: string, token: number): QueueEntry | null {
  if (owner.get(songId) !== token) return null;
  return useDownloadQueue.getState().byId[songId] ?? null;
}

function patch(songId: string, entry: QueueEntry): void {
  useDownloadQueue.setState((s) => ({ byId: { ...s.byId, [songId]: entry } }));
}

function pump(): void {
  if (active) return;
  const { byId } = useDownloadQueue.getState();
  const ready = (lane: QueueLane) => (id: string) =>
    byId[id]!.state === "queued" && byId[id]!.lane === lane && !unsettled.has(id);
  const ids = Object.keys(byId);
  const next = ids.find(ready("hand")) ?? ids.find(ready("auto"));
  if (next === undefined) return;
  const { youtubeUrl, lane } = byId[next]!;
  const token = nextToken++;
  owner.set(next, token);
  patch(next, { state: "downloading", progress: 0, youtubeUrl, lane });

  const job = startDownload(next, youtubeUrl, (progress) => {
    const entry = owns(next, token);
    // Reports only rise; a late timer report after the final 1 is dropped.
    if (entry && entry.state === "downloading" && progress >= entry.progress) patch(next, { ...entry, progress });
  });
  active = { songId: next, job, token };
  settling(next, job.done);

  void job.promise.then((result) => {
    const entry = owns(next, token);
    if (entry) {
      owner.delete(next);
      if (result.ok) {
        tell(useDownloadQueue.getState().onCompleted, next);
        useDownloadQueue.setState((s) => ({ byId: withoutEntry(s.byId, next) }));
      } else if (result.error !== CANCELED) {
        patch(next, { ...entry, state: "error", error: result.error });
      }
    }
    if (active?.token === token) active = null;
    pump();
  });
}
