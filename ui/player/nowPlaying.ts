import type { NowPlayingReport } from "../host/nowPlaying";
import type { PlayerSong } from "./types";

// What the desktop's media controls show of the player. The host moves the
// position on by itself while a song plays, so a report goes out only when
// something the desktop cannot work out has changed: the song, the state,
// the queue's ends, the artwork (gone offline), or a position that playback
// alone would not have reached (a seek).

/** A position this far from where playback would have brought it is a seek. */
export const SEEK_TOLERANCE_S = 0.75;

export interface NowPlayingInput {
  song: PlayerSong | null;
  isPlaying: boolean;
  position: number;
  duration: number;
  playlistPosition: number | null;
  queueLength: number;
  online: boolean;
}

export function nowPlayingReport(input: NowPlayingInput): NowPlayingReport {
  const { song, playlistPosition: at } = input;
  if (!song) {
    return { track: null, title: "", artist: null, artUrl: null, length: 0, position: 0, status: "stopped", canGoNext: false, canGoPrevious: false };
  }
  const length = input.duration > 0 ? input.duration : Math.max(0, song.duration_seconds ?? 0);
  return {
    track: song.id,
    title: song.title,
    artist: song.artist,
    // Offline the desktop could not fetch it: no picture rather than a broken one.
    artUrl: input.online ? song.thumbnail_url : null,
    length,
    position: Math.max(0, length > 0 ? Math.min(input.position, length) : input.position),
    status: input.isPlaying ? "playing" : "paused",
    canGoNext: at !== null && at < input.queueLength - 1,
    canGoPrevious: at !== null && at > 0,
  };
}

function sameButPosition(a: NowPlayingReport, b: NowPlayingReport): boolean {
  return (Object.keys(a) as (keyof NowPlayingReport)[]).every((k) => k === "position" || a[k] === b[k]);
}

/** Sends the reports that tell the desktop something new; `now` in milliseconds. */
export function createNowPlayingReporter(
  send: (report: NowPlayingReport) => Promise<void>,
  now: () => number = () => performance.now(),
): (report: NowPlayingReport) => void {
  let last: { report: NowPlayingReport; at: number } | null = null;
  return (report) => {
    const t = now();
    if (last && sameButPosition(last.report, report)) {
      const moved = last.report.status === "playing" ? (t - last.at) / 1000 : 0;
      const expected = Math.min(last.report.position + moved, report.length > 0 ? report.length : Infinity);
      if (Math.abs(report.position - expected) <= SEEK_TOLERANCE_S) return;
    }
    last = { report, at: t };
    let sent: Promise<void>;
    try {
      sent = send(report);
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.catch((err: unknown) => console.warn("[player] controles de mídia do sistema:", err));
  };
}
