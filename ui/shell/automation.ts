// Hooks for the end-to-end tests, loaded only by the test build: navigation
// through the running router, the signed-in state, and a record of what the
// interface wrote to the console from its first moment (the web view's own
// console is not readable through WebDriver).
import { useAuthStore } from "../data/authStore";
import { listen } from "../host/core";
import { seekTo, startPlayback, usePlayerStore, type PlaybackContext, type PlayerSong } from "../player";
import { useControlsStore } from "../player/controlsStore";
import { appNavigate } from "./App";
import { consoleEntries, recordConsole } from "./consoleRecord";
import { showToast } from "../common/toastStore";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

// Recording from the entry script's first line; started here too for a page
// that loaded the hooks some other way.
recordConsole();
const entries = consoleEntries;

// Every media element the page plays, and what it reported when: the
// player's elements live outside the document, so their events are caught
// where playing starts. `sounding` counts the elements playing at that moment.
interface MediaEntry {
  type: string;
  at: number;
  src: string;
  sounding: number;
}
const mediaEvents: MediaEntry[] = [];
const mediaElements = new Set<HTMLMediaElement>();
let lastPlayed: HTMLMediaElement | null = null;
// An element without a source (the playback library's own probe of
// whether playing may start) makes no sound.
const sounding = () => [...mediaElements].filter((m) => m.currentSrc && !m.paused && !m.ended).length;
const originalPlay = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
  if (!mediaElements.has(this)) {
    mediaElements.add(this);
    for (const type of ["play", "playing", "pause", "ended", "timeupdate"]) {
      this.addEventListener(type, () => {
        if (type === "timeupdate" && this.currentTime === 0) return;
        mediaEvents.push({ type, at: performance.now(), src: this.currentSrc || this.src, sounding: sounding() });
      });
    }
  }
  lastPlayed = this;
  return originalPlay.call(this);
};

// Host events heard through the interface's own event API, in arrival order.
const hostEvents: { event: string; payload: unknown }[] = [];

// The object is shared with the data side's hooks: add keys, never replace it.
const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  console: entries,
  navigate(to: string, replace = false): boolean {
    const navigate = appNavigate();
    if (!navigate) return false;
    void navigate(to, { replace });
    return true;
  },
  signedIn: (): boolean => useAuthStore.getState().user !== null,
  hostEvents,
  async recordHostEvents(names: string[]): Promise<void> {
    for (const event of names) await listen(event, (payload) => hostEvents.push({ event, payload }));
  },
  shellReady: true,
  // Playback until the screens that start it exist.
  playSong: (song: PlayerSong, context?: Partial<PlaybackContext>) => startPlayback(song, context),
  player() {
    const p = usePlayerStore.getState();
    const c = useControlsStore.getState();
    const audio = lastPlayed;
    return {
      songId: p.currentSong?.id ?? null,
      isPlaying: p.isPlaying,
      playlistPosition: p.playlistPosition,
      queue: p.playlistSongs.map((s) => s.id),
      volume: p.volume,
      position: c.position,
      duration: c.duration,
      repeatMode: c.repeatMode,
      autoplay: c.autoplay,
      audio: audio && { src: audio.currentSrc || audio.src, paused: audio.paused, currentTime: audio.currentTime, ended: audio.ended },
    };
  },
  seekTo: (seconds: number) => seekTo(seconds),
  setPlayerModes: (modes: { autoplay?: boolean; repeatMode?: "none" | "one" }) => useControlsStore.setState(modes),
  mediaEvents,
  soundingNow: sounding,
  // A toast of any kind, as a screen shows one.
  showToast,
});
