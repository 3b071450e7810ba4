import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listen } from "../host/core";
import { updateNowPlaying } from "../host/nowPlaying";
import { getAudioDuration, getAudioPosition, pauseAudio, resumeAudio, seekAudio } from "./audioEngine";
import { TICK_MS, usePlayerController } from "./controller";
import { useControlsStore } from "./controlsStore";
import { usePlayedStore } from "./playedStore";
import { usePlayerStore } from "./playerStore";
import type { PlayerSong } from "./types";

vi.mock("../host/core", () => ({ listen: vi.fn() }));
vi.mock("../host/nowPlaying", () => ({ updateNowPlaying: vi.fn(async () => {}) }));
vi.mock("./audioEngine", () => import("../test/fakeAudioEngine"));
vi.mock("../media/audioStore", () => ({ getAudioPath: vi.fn(), isDownloaded: vi.fn() }));

const SONG: PlayerSong = { id: "s-1", title: "Grande É o Senhor", artist: "Coral", thumbnail_url: "https://i.ytimg.com/vi/x/hq.jpg", duration_seconds: 100 };
const OTHER: PlayerSong = { id: "s-2", title: "Santo", artist: "Banda", thumbnail_url: null, duration_seconds: 100 };
const SERVICE = { id: "p-1", name: "Culto" };

interface Registration {
  event: string;
  handler: (payload: unknown) => void;
  resolve: () => void;
  unlisten: ReturnType<typeof vi.fn>;
}
let registrations: Registration[] = [];

beforeEach(() => {
  registrations = [];
  vi.mocked(listen).mockImplementation((event, handler) => {
    const unlisten = vi.fn(async () => {});
    return new Promise((resolve) => {
      registrations.push({ event, handler: handler as (p: unknown) => void, unlisten, resolve: () => resolve(unlisten) });
    });
  });
  usePlayerStore.setState({ currentSong: null, currentPlaylist: null, playlistSongs: [], playlistPosition: null, isPlaying: false });
  useControlsStore.setState({ position: 0, duration: 0 });
  usePlayedStore.setState({ playedByPlaylist: {} });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

async function resolveAll() {
  await act(async () => {
    for (const r of registrations) r.resolve();
    await Promise.resolve();
  });
}

const HOST_EVENTS = ["media-next", "media-pause", "media-play", "media-play-pause", "media-prev", "media-seek"];
const handlerOf = (event: string) => registrations.find((r) => r.event === event)!.handler;

describe("media keys and the desktop's media controls", () => {
  it("listens to the host's events and stops on unmount", async () => {
    const view = renderHook(() => usePlayerController());
    await resolveAll();
    expect(registrations.map((r) => r.event).sort()).toEqual(HOST_EVENTS);
    view.unmount();
    for (const r of registrations) expect(r.unlisten).toHaveBeenCalledTimes(1);
  });

  it("a controller gone before its listeners were registered removes them when they are", async () => {
    const first = renderHook(() => usePlayerController());
    first.unmount();
    renderHook(() => usePlayerController());
    await resolveAll();
    const n = HOST_EVENTS.length;
    const [gone, live] = [registrations.slice(0, n), registrations.slice(n)];
    for (const r of gone) expect(r.unlisten).toHaveBeenCalledTimes(1);
    for (const r of live) expect(r.unlisten).not.toHaveBeenCalled();
  });

  it("play-pause acts on the playing flag as it is when the key arrives", async () => {
    renderHook(() => usePlayerController());
    await resolveAll();
    const key = registrations.find((r) => r.event === "media-play-pause")!;
    key.handler(null);
    expect(resumeAudio).not.toHaveBeenCalled(); // no song: nothing to do
    act(() => usePlayerStore.setState({ currentSong: SONG, isPlaying: true }));
    key.handler(null);
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    key.handler(null);
    expect(usePlayerStore.getState().isPlaying).toBe(true);
    expect([vi.mocked(pauseAudio).mock.calls.length, vi.mocked(resumeAudio).mock.calls.length]).toEqual([1, 1]);
  });

  it("the desktop's play, pause and seek act on the current song only", async () => {
    renderHook(() => usePlayerController());
    await resolveAll();
    handlerOf("media-play")(null);
    handlerOf("media-seek")(30);
    expect([resumeAudio, seekAudio].map((f) => vi.mocked(f).mock.calls.length)).toEqual([0, 0]);
    act(() => usePlayerStore.setState({ currentSong: SONG, isPlaying: false }));
    // Play and pause say what they want: twice is the same as once.
    handlerOf("media-play")(null);
    handlerOf("media-play")(null);
    expect(usePlayerStore.getState().isPlaying).toBe(true);
    handlerOf("media-pause")(null);
    handlerOf("media-pause")(null);
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    for (const bad of [null, "30", Number.NaN]) handlerOf("media-seek")(bad);
    handlerOf("media-seek")(42.5);
    expect(vi.mocked(seekAudio).mock.calls).toEqual([[42.5]]);
    expect(useControlsStore.getState().position).toBe(42.5);
  });
});

describe("the desktop's now playing", () => {
  const reports = () => vi.mocked(updateNowPlaying).mock.calls.map(([r]) => r);

  it("reports the song, its queue's ends and the state, and no song once gone", () => {
    const view = renderHook(() => usePlayerController());
    expect(reports().at(-1)).toMatchObject({ track: null, status: "stopped" });
    act(() => usePlayerStore.setState({ currentSong: OTHER, currentPlaylist: SERVICE, playlistSongs: [SONG, OTHER], playlistPosition: 1, isPlaying: true }));
    expect(reports().at(-1)).toEqual({
      track: "s-2", title: "Santo", artist: "Banda", artUrl: null, length: 100, position: 0,
      status: "playing", canGoNext: false, canGoPrevious: true,
    });
    act(() => usePlayerStore.setState({ isPlaying: false }));
    expect(reports().at(-1)).toMatchObject({ track: "s-2", status: "paused" });
    view.unmount();
    expect(reports().at(-1)).toMatchObject({ track: null, status: "stopped" });
  });
});

describe("now playing", () => {
  it("titles the page with the song and back with none", () => {
    renderHook(() => usePlayerController());
    expect(document.title).toBe("Harmonela");
    act(() => usePlayerStore.setState({ currentSong: SONG, isPlaying: true }));
    expect(document.title).toBe("Grande É o Senhor — Coral");
    act(() => usePlayerStore.setState({ currentSong: null, isPlaying: false }));
    expect(document.title).toBe("Harmonela");
  });

  it("the tick reads the position while playing and the 70 % rule marks the song in its service", () => {
    vi.useFakeTimers();
    let at = 10;
    vi.mocked(getAudioPosition).mockImplementation(() => at);
    vi.mocked(getAudioDuration).mockImplementation(() => 100);
    renderHook(() => usePlayerController());
    act(() => usePlayerStore.setState({ currentSong: SONG, currentPlaylist: SERVICE, isPlaying: true }));
    act(() => vi.advanceTimersByTime(TICK_MS));
    expect(useControlsStore.getState()).toMatchObject({ position: 10, duration: 100 });
    at = 72;
    act(() => vi.advanceTimersByTime(TICK_MS));
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({ "p-1": ["s-1"] });

    // Paused: no more reads; the position stays.
    act(() => usePlayerStore.setState({ isPlaying: false }));
    at = 90;
    act(() => vi.advanceTimersByTime(TICK_MS * 4));
    expect(useControlsStore.getState().position).toBe(72);

    // The next song starts its display at 0 and is not marked by the old position.
    act(() => usePlayerStore.setState({ currentSong: OTHER, isPlaying: true }));
    expect(useControlsStore.getState().position).toBe(0);
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({ "p-1": ["s-1"] });
  });
});
