import { useEffect, useRef, useState } from "react";
import { useOnline } from "../data/online";
import { listen, type UnlistenFn } from "../host/core";
import { updateNowPlaying } from "../host/nowPlaying";
import { getAudioDuration, getAudioPosition } from "./audioEngine";
import { useControlsStore } from "./controlsStore";
import { pausePlayback, playNext, playPrevious, resumePlayback, seekTo, togglePlayPause } from "./operations";
import { usePlayedStore } from "./playedStore";
import { createNowPlayingReporter, nowPlayingReport } from "./nowPlaying";
import { freshPlayedRuleMemory, playedRuleStep } from "./playedRule";
import { usePlayerStore } from "./playerStore";
import type { PlayerSong } from "./types";

// The player's controller, mounted once with the mini bar for the whole
// signed-in session: the position tick, the 70 % rule, the media keys and
// the operating system's now-playing information: the page's Media Session
// and the desktop's media controls that the host publishes.

export const TICK_MS = 500;
const PAGE_TITLE = "Harmonela";

const HOST_EVENTS: [string, (payload: unknown) => void][] = [
  // Each handler reaches the operations, which read the stores when they run:
  // a key always acts on the player as it is now. The media keys send the
  // first three; the desktop's media controls all of them.
  ["media-play-pause", () => togglePlayPause()],
  ["media-next", () => void playNext()],
  ["media-prev", () => void playPrevious()],
  ["media-play", () => resumePlayback()],
  ["media-pause", () => pausePlayback()],
  [
    "media-seek",
    (seconds) => {
      if (typeof seconds === "number" && Number.isFinite(seconds) && usePlayerStore.getState().currentSong) seekTo(Math.max(0, seconds));
    },
  ],
];

/**
 * Listens to the host's media-key and media-control events until the
 * returned function is called. A listener whose registration finishes after
 * that is removed at once: left in place it would act a second time on every
 * key.
 */
export function listenMediaKeys(): () => void {
  let gone = false;
  const unlisteners: UnlistenFn[] = [];
  for (const [event, handler] of HOST_EVENTS) {
    listen<unknown>(event, handler).then(
      (unlisten) => {
        if (gone) void unlisten();
        else unlisteners.push(unlisten);
      },
      (err: unknown) => console.warn("[player] teclas de mídia indisponíveis:", err),
    );
  }
  return () => {
    gone = true;
    for (const unlisten of unlisteners.splice(0)) void unlisten();
  };
}

function mediaSession(): MediaSession | null {
  return typeof navigator !== "undefined" && "mediaSession" in navigator ? navigator.mediaSession : null;
}

function showNowPlaying(song: PlayerSong | null): void {
  document.title = !song ? PAGE_TITLE : song.artist ? `${song.title} — ${song.artist}` : song.title;
  const session = mediaSession();
  if (!session) return;
  if (!song || typeof MediaMetadata === "undefined") {
    session.metadata = null;
    return;
  }
  session.metadata = new MediaMetadata({
    title: song.title,
    artist: song.artist ?? "",
    album: PAGE_TITLE,
    artwork: song.thumbnail_url ? [{ src: song.thumbnail_url, sizes: "512x512", type: "image/jpeg" }] : [],
  });
}

function reportPosition(position: number, duration: number): void {
  const session = mediaSession();
  if (!session || typeof session.setPositionState !== "function") return;
  const total = Number.isFinite(duration) && duration > 0 ? duration : 0;
  try {
    session.setPositionState({ duration: total, position: Math.min(total, Math.max(0, position)), playbackRate: 1 });
  } catch {
    // Some engines refuse values they consider inconsistent; the bar still shows them.
  }
}

const ACTIONS: [MediaSessionAction, MediaSessionActionHandler][] = [
  ["play", () => resumePlayback()],
  ["pause", () => pausePlayback()],
  ["nexttrack", () => void playNext()],
  ["previoustrack", () => void playPrevious()],
  [
    "seekto",
    (details) => {
      if (typeof details.seekTime === "number") seekTo(details.seekTime);
    },
  ],
];

function setActionHandlers(on: boolean): void {
  const session = mediaSession();
  if (!session) return;
  for (const [action, handler] of ACTIONS) {
    try {
      session.setActionHandler(action, on ? handler : null);
    } catch {
      // An action this engine does not know.
    }
  }
}

export function usePlayerController(): void {
  const song = usePlayerStore((s) => s.currentSong);
  const service = usePlayerStore((s) => s.currentPlaylist);
  const isPlaying = usePlayerStore((s) => s.isPlaying);
  const position = useControlsStore((s) => s.position);
  const duration = useControlsStore((s) => s.duration);
  const playlistPosition = usePlayerStore((s) => s.playlistPosition);
  const queueLength = usePlayerStore((s) => s.playlistSongs.length);
  const online = useOnline();
  const rule = useRef(freshPlayedRuleMemory());
  const [reportNowPlaying] = useState(() => createNowPlayingReporter(updateNowPlaying));

  useEffect(() => listenMediaKeys(), []);

  useEffect(() => {
    setActionHandlers(true);
    return () => setActionHandlers(false);
  }, []);

  // A new song starts its display from the beginning.
  useEffect(() => {
    useControlsStore.setState({ position: 0, duration: 0 });
    showNowPlaying(song);
  }, [song]);

  useEffect(() => {
    const session = mediaSession();
    if (session) session.playbackState = !song ? "none" : isPlaying ? "playing" : "paused";
  }, [song, isPlaying]);

  useEffect(() => {
    if (!isPlaying) return;
    const timer = setInterval(() => {
      const at = getAudioPosition();
      const total = getAudioDuration();
      useControlsStore.setState({ position: at, duration: total });
      reportPosition(at, total);
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [isPlaying, song?.id]);

  useEffect(
    () => reportNowPlaying(nowPlayingReport({ song, isPlaying, position, duration, playlistPosition, queueLength, online })),
    [reportNowPlaying, song, isPlaying, position, duration, playlistPosition, queueLength, online],
  );

  // Gone (signed out): the desktop shows no song.
  useEffect(
    () => () =>
      reportNowPlaying(nowPlayingReport({ song: null, isPlaying: false, position: 0, duration: 0, playlistPosition: null, queueLength: 0, online: false })),
    [reportNowPlaying],
  );

  useEffect(() => {
    const input = { serviceId: service?.id ?? null, songId: song?.id ?? null, position, duration };
    if (playedRuleStep(rule.current, input) && input.serviceId && input.songId) {
      usePlayedStore.getState().markPlayed(input.serviceId, input.songId);
    }
  }, [position, duration, song?.id, service?.id]);
}
