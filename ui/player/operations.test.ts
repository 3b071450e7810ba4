import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getAudioPath, isDownloaded } from "../media/audioStore";
import { loudnessOf } from "../media/loudness";
import { loadAndPlay, pauseAudio, replayCurrent, resumeAudio, setAudioVolume, setSongGain } from "./audioEngine";
import { useControlsStore } from "./controlsStore";
import {
  changeVolume,
  handleSongEnd,
  pausePlayback,
  playNext,
  playPrevious,
  startPlayback,
  toggleMute,
  togglePlayPause,
} from "./operations";
import { setEvenLoudness } from "./evenLoudness";
import { dbToFactor } from "./gain";
import { PLAYED_KEY, usePlayedStore } from "./playedStore";
import { usePlayerStore } from "./playerStore";
import type { PlayerService, PlayerSong } from "./types";

vi.mock("./audioEngine", () => import("../test/fakeAudioEngine"));
vi.mock("../media/audioStore", () => ({
  getAudioPath: vi.fn(),
  isDownloaded: vi.fn(),
}));
const stale = vi.hoisted(() => ({ listener: (_songId: string) => {} }));
vi.mock("../media/loudness", () => ({
  loudnessOf: vi.fn(async () => null),
  holdLoudnessWork: vi.fn(() => () => {}),
  subscribeLoudnessStale: (listener: (songId: string) => void) => {
    stale.listener = listener;
    return () => {};
  },
}));

const song = (n: number): PlayerSong => ({
  id: `5000000${n}-0000-4000-8000-000000000000`,
  title: `Música ${n}`,
  artist: "Artista",
  thumbnail_url: null,
  duration_seconds: 200,
});
const S = [song(0), song(1), song(2), song(3), song(4)];
const SERVICE: PlayerService = { id: "c0000000-0000-4000-8000-000000000001", name: "Culto de domingo" };

/** Songs without a file; every other song is downloaded. */
let missing = new Set<string>();

const loadedIds = () => vi.mocked(loadAndPlay).mock.calls.map(([path]) => path.replace(/^\/audio\/|\.m4a$/g, ""));

/** The player with the queue `songs`, `at` current, as after a start that loaded it. */
async function playing(at: number, songs: PlayerSong[] = S, playlist: PlayerService | null = SERVICE) {
  await startPlayback(songs[at]!, { playlist, songs, position: at });
  vi.mocked(loadAndPlay).mockClear();
}

function state() {
  const p = usePlayerStore.getState();
  return { song: p.currentSong?.id ?? null, position: p.playlistPosition, isPlaying: p.isPlaying };
}

beforeEach(() => {
  localStorage.clear();
  missing = new Set();
  vi.mocked(isDownloaded).mockImplementation(async (id) => !missing.has(id));
  vi.mocked(getAudioPath).mockImplementation(async (id) => `/audio/${id}.m4a`);
  usePlayerStore.setState({ currentSong: null, currentPlaylist: null, playlistSongs: [], playlistPosition: null, isPlaying: false, volume: 1 });
  useControlsStore.setState({ repeatMode: "none", autoplay: false, position: 42, duration: 0, muted: false, rememberedVolume: 1 });
  usePlayedStore.setState({ playedByPlaylist: {} });
});
afterEach(() => vi.clearAllMocks());

describe("handleSongEnd", () => {
  type Case = {
    name: string;
    queue?: PlayerSong[];
    playlist?: PlayerService | null;
    at: number;
    repeat?: "one";
    autoplay?: boolean;
    missing?: number[];
    then: { song: number; isPlaying: boolean; loaded: number[]; replayed?: boolean; marked: string[] };
  };
  const cases: Case[] = [
    { name: "without modes the song stays current, paused", at: 1, then: { song: 1, isPlaying: false, loaded: [], marked: [S[1]!.id] } },
    {
      name: "repeat one starts the same song again and keeps playing",
      at: 1,
      repeat: "one",
      autoplay: true,
      then: { song: 1, isPlaying: true, loaded: [], replayed: true, marked: [S[1]!.id] },
    },
    { name: "autoplay goes on to the next song", at: 1, autoplay: true, then: { song: 2, isPlaying: true, loaded: [2], marked: [S[1]!.id] } },
    {
      name: "autoplay at the end of the queue pauses on the last song",
      at: 4,
      autoplay: true,
      then: { song: 4, isPlaying: false, loaded: [], marked: [S[4]!.id] },
    },
    {
      name: "autoplay passes over a next song without a file",
      at: 1,
      autoplay: true,
      missing: [2],
      then: { song: 3, isPlaying: true, loaded: [3], marked: [S[1]!.id] },
    },
    {
      name: "autoplay with no file left ahead stops on the song that ended",
      at: 2,
      autoplay: true,
      missing: [3, 4],
      then: { song: 2, isPlaying: false, loaded: [], marked: [S[2]!.id] },
    },
    {
      name: "a song played alone (no service) is never marked",
      queue: [],
      playlist: null,
      at: 0,
      autoplay: true,
      then: { song: 0, isPlaying: false, loaded: [], marked: [] },
    },
  ];
  it.each(cases)("$name", async (c) => {
    if (c.queue) {
      await startPlayback(S[c.at]!, { playlist: c.playlist ?? null, songs: c.queue, position: null });
      vi.mocked(loadAndPlay).mockClear();
    } else {
      await playing(c.at);
    }
    for (const i of c.missing ?? []) missing.add(S[i]!.id);
    useControlsStore.setState({ repeatMode: c.repeat ?? "none", autoplay: c.autoplay ?? false });

    await handleSongEnd();

    expect(state()).toMatchObject({ song: S[c.then.song]!.id, isPlaying: c.then.isPlaying });
    expect(loadedIds()).toEqual(c.then.loaded.map((i) => S[i]!.id));
    expect(vi.mocked(replayCurrent).mock.calls.length > 0).toBe(c.then.replayed ?? false);
    if (c.then.replayed) expect(useControlsStore.getState().position).toBe(0);
    const marks = usePlayedStore.getState().playedByPlaylist;
    expect(Object.values(marks).flat()).toEqual(c.then.marked);
  });

  it("repeat one marks the song again without a second entry and stays silent when muted", async () => {
    await playing(1);
    toggleMute();
    useControlsStore.setState({ repeatMode: "one" });
    await handleSongEnd();
    await handleSongEnd();
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({ [SERVICE.id]: [S[1]!.id] });
    expect(usePlayerStore.getState().volume).toBe(0);
    expect(JSON.parse(localStorage.getItem(PLAYED_KEY)!)).toEqual({ [SERVICE.id]: [S[1]!.id] });
  });
});

describe("next and previous", () => {
  type Case = {
    name: string;
    /** The queue as songs of S; S itself when absent. */
    queue?: number[];
    at: number;
    press: ("next" | "previous")[];
    missing?: number[];
    /** `position`: the place in the queue; the song's own number when absent. */
    then: { song: number; position?: number; isPlaying: boolean; loaded: number[] };
  };
  const cases: Case[] = [
    { name: "next plays the following song", at: 1, press: ["next"], then: { song: 2, isPlaying: true, loaded: [2] } },
    { name: "previous plays the song before", at: 1, press: ["previous"], then: { song: 0, isPlaying: true, loaded: [0] } },
    { name: "next on the last song does nothing", at: 4, press: ["next"], then: { song: 4, isPlaying: true, loaded: [] } },
    { name: "previous on the first song does nothing", at: 0, press: ["previous"], then: { song: 0, isPlaying: true, loaded: [] } },
    { name: "next passes over songs without a file", at: 0, press: ["next"], missing: [1, 2], then: { song: 3, isPlaying: true, loaded: [3] } },
    { name: "previous passes over songs without a file", at: 3, press: ["previous"], missing: [2, 1], then: { song: 0, isPlaying: true, loaded: [0] } },
    {
      name: "next with no file ahead stops on the song that sounds",
      at: 2,
      press: ["next"],
      missing: [3, 4],
      then: { song: 2, isPlaying: false, loaded: [] },
    },
    {
      name: "previous with no file behind stops on the song that sounds",
      at: 2,
      press: ["previous"],
      missing: [0, 1],
      then: { song: 2, isPlaying: false, loaded: [] },
    },
    {
      name: "next with no file ahead stops on the place that sounds, not an earlier copy of its song",
      queue: [0, 1, 0, 3],
      at: 2,
      press: ["next"],
      missing: [3],
      then: { song: 0, position: 2, isPlaying: false, loaded: [] },
    },
  ];
  it.each(cases)("$name", async (c) => {
    await playing(c.at, c.queue?.map((i) => S[i]!));
    for (const i of c.missing ?? []) missing.add(S[i]!.id);
    for (const p of c.press) await (p === "next" ? playNext() : playPrevious());
    expect(state()).toEqual({ song: S[c.then.song]!.id, position: c.then.position ?? c.then.song, isPlaying: c.then.isPlaying });
    expect(loadedIds()).toEqual(c.then.loaded.map((i) => S[i]!.id));
    if (!c.then.isPlaying) expect(pauseAudio).toHaveBeenCalled();
  });

  it("two quick presses whose host calls finish out of order load only the newer song", async () => {
    await playing(0);
    // The first press's file check answers last.
    let releaseFirst!: () => void;
    vi.mocked(isDownloaded).mockImplementationOnce(() => new Promise((resolve) => (releaseFirst = () => resolve(true))));
    const first = playNext();
    const second = playNext();
    await second;
    releaseFirst?.();
    await first;
    expect(loadedIds()).toEqual([S[2]!.id]);
    expect(state()).toEqual({ song: S[2]!.id, position: 2, isPlaying: true });
  });

  // The member presses pause (or the play/pause key) while the step still
  // looks for the file: the song it finds must not start after that.
  it.each([
    { name: "play/pause", press: () => togglePlayPause() },
    { name: "the now-playing pause", press: () => pausePlayback() },
  ])("$name pressed while a step looks for its file loads the song silent", async ({ press }) => {
    await playing(0);
    let release!: () => void;
    vi.mocked(isDownloaded).mockImplementationOnce(() => new Promise((resolve) => (release = () => resolve(true))));
    const step = playNext();
    press();
    release();
    await step;
    expect(loadedIds()).toEqual([S[1]!.id]);
    expect(state()).toEqual({ song: S[1]!.id, position: 1, isPlaying: false });
    expect(vi.mocked(pauseAudio).mock.invocationCallOrder.at(-1)).toBeGreaterThan(vi.mocked(loadAndPlay).mock.invocationCallOrder[0]!);
    // The next press plays it, and a later step plays as usual.
    togglePlayPause();
    expect(state().isPlaying).toBe(true);
    await playNext();
    expect(state()).toEqual({ song: S[2]!.id, position: 2, isPlaying: true });
  });

  it("a failure while loading leaves the player paused", async () => {
    await playing(0);
    vi.mocked(getAudioPath).mockRejectedValueOnce(new Error("host down"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await playNext();
    expect(state()).toMatchObject({ song: S[1]!.id, isPlaying: false });
    expect(error).toHaveBeenCalled();
  });
});

describe("play and pause", () => {
  it("does nothing while no song is current", () => {
    togglePlayPause();
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    expect(resumeAudio).not.toHaveBeenCalled();
    expect(pauseAudio).not.toHaveBeenCalled();
  });

  it("pauses and resumes the loaded sound", async () => {
    await playing(0);
    togglePlayPause();
    expect(state().isPlaying).toBe(false);
    expect(pauseAudio).toHaveBeenCalledTimes(1);
    togglePlayPause();
    expect(state().isPlaying).toBe(true);
    expect(resumeAudio).toHaveBeenCalledTimes(1);
  });

  it("a start overtaken by a newer one does not load", async () => {
    let releaseFirst!: () => void;
    vi.mocked(getAudioPath).mockImplementationOnce(
      (id) => new Promise((resolve) => (releaseFirst = () => resolve(`/audio/${id}.m4a`))),
    );
    const first = startPlayback(S[0]!);
    const second = startPlayback(S[1]!);
    expect(await second).toBe("started");
    releaseFirst();
    expect(await first).toBe("overtaken");
    expect(loadedIds()).toEqual([S[1]!.id]);
    expect(state().song).toBe(S[1]!.id);
  });
});

describe("starting a song", () => {
  /** A task queued the way a media element queues its first load steps. */
  function queueTask(run: () => void): void {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      run();
    };
    channel.port2.postMessage(null);
  }

  it("the element's load steps queued by the start run before the views show the song", async () => {
    await playing(0);
    const order: string[] = [];
    vi.mocked(loadAndPlay).mockImplementationOnce(() => {
      order.push("load");
      queueTask(() => order.push("element's steps"));
    });
    const stop = usePlayerStore.subscribe((s, before) => {
      if (s.currentSong !== before.currentSong) order.push(`shown ${s.currentSong?.id}`);
    });
    expect(await startPlayback(S[2]!, { playlist: SERVICE, songs: S, position: 2 })).toBe("started");
    stop();
    expect(order).toEqual(["load", "element's steps", `shown ${S[2]!.id}`]);
    expect(state()).toEqual({ song: S[2]!.id, position: 2, isPlaying: true });
  });

  it("a start that comes while the first one waits for the element's steps has the views", async () => {
    let second: Promise<unknown> = Promise.resolve();
    vi.mocked(loadAndPlay).mockImplementationOnce(() => {
      second = startPlayback(S[3]!, { playlist: SERVICE, songs: S, position: 3 });
    });
    expect(await startPlayback(S[1]!, { playlist: SERVICE, songs: S, position: 1 })).toBe("overtaken");
    expect(await second).toBe("started");
    expect(loadedIds()).toEqual([S[1]!.id, S[3]!.id]);
    expect(state()).toEqual({ song: S[3]!.id, position: 3, isPlaying: true });
  });

  it("a pause pressed while the start waits for the element's steps leaves the new song loaded and paused", async () => {
    await playing(0);
    vi.mocked(loadAndPlay).mockImplementationOnce(() => togglePlayPause());
    expect(await startPlayback(S[1]!, { playlist: SERVICE, songs: S, position: 1 })).toBe("started");
    expect(state()).toEqual({ song: S[1]!.id, position: 1, isPlaying: false });
    expect(vi.mocked(pauseAudio).mock.calls.length).toBeGreaterThan(0);
    expect(resumeAudio).not.toHaveBeenCalled();
  });
});

describe("mute and volume", () => {
  type Step = ["mute"] | ["volume", number];
  const cases: {
    name: string;
    volume: number;
    remembered?: number;
    steps: Step[];
    then: { volume: number; muted: boolean; remembered: number };
  }[] = [
    { name: "mute remembers the volume", volume: 0.6, steps: [["mute"]], then: { volume: 0, muted: true, remembered: 0.6 } },
    { name: "unmute gives it back", volume: 0.6, steps: [["mute"], ["mute"]], then: { volume: 0.6, muted: false, remembered: 0.6 } },
    {
      name: "muting with the volume at 0 keeps the earlier remembered volume",
      volume: 0,
      remembered: 0.7,
      steps: [["mute"]],
      then: { volume: 0, muted: true, remembered: 0.7 },
    },
    {
      name: "the mute button after the slider reached 0 gives back the volume before",
      volume: 0.5,
      steps: [["mute"], ["mute"], ["volume", 0], ["mute"]],
      then: { volume: 0.5, muted: false, remembered: 0.5 },
    },
    { name: "the slider at 0 mutes", volume: 0.5, steps: [["volume", 0]], then: { volume: 0, muted: true, remembered: 1 } },
    {
      name: "the slider above 0 while muted unmutes and becomes the remembered volume",
      volume: 0.5,
      steps: [["mute"], ["volume", 0.2]],
      then: { volume: 0.2, muted: false, remembered: 0.2 },
    },
  ];
  it.each(cases)("$name", ({ volume, remembered = 1, steps, then }) => {
    usePlayerStore.setState({ volume });
    useControlsStore.setState({ rememberedVolume: remembered });
    for (const step of steps) {
      if (step[0] === "mute") toggleMute();
      else changeVolume(step[1]);
    }
    const c = useControlsStore.getState();
    expect({ volume: usePlayerStore.getState().volume, muted: c.muted, remembered: c.rememberedVolume }).toEqual(then);
    expect(vi.mocked(setAudioVolume).mock.calls.at(-1)?.[0]).toBe(then.volume);
  });
});

describe("the common level", () => {
  // Songs 0 to 4 measured at -8, -12, -16, -20 and -24 LUFS with room to lift.
  const lufs = (id: string) => -8 - 4 * S.findIndex((s) => s.id === id);
  const gainsLoaded = () => vi.mocked(loadAndPlay).mock.calls.map(([, options]) => options.gain);

  beforeEach(() => {
    setEvenLoudness(true);
    vi.mocked(loudnessOf).mockImplementation(async (id) => ({ integratedLufs: lufs(id), truePeakDbtp: -20 }));
  });

  it("every song the player plays gets its own gain: a start, next, previous and autoplay", async () => {
    await startPlayback(S[0]!, { playlist: SERVICE, songs: S, position: 0 });
    await playNext();
    await playNext();
    await playPrevious();
    useControlsStore.setState({ autoplay: true });
    await handleSongEnd();
    expect(gainsLoaded()).toEqual([-8, -4, 0, -4, 0].map(dbToFactor));
    // Repeat starts the loaded song again, and the engine keeps its gain.
    useControlsStore.setState({ repeatMode: "one" });
    await handleSongEnd();
    expect(replayCurrent).toHaveBeenCalledOnce();
    expect(loadAndPlay).toHaveBeenCalledTimes(5);
  });

  it("an unmeasured song plays at its own level, and so does every song with the switch off", async () => {
    vi.mocked(loudnessOf).mockResolvedValueOnce(null);
    await startPlayback(S[4]!);
    setEvenLoudness(false);
    await startPlayback(S[0]!);
    expect(gainsLoaded()).toEqual([1, 1]);
  });

  it("turning the switch changes the song playing at once, under the member's volume", async () => {
    await startPlayback(S[4]!);
    vi.mocked(setSongGain).mockClear();
    changeVolume(0.5);
    setEvenLoudness(false);
    setEvenLoudness(true);
    expect(vi.mocked(setSongGain).mock.calls.map(([g]) => g)).toEqual([1, dbToFactor(8)]);
    expect(usePlayerStore.getState().volume).toBe(0.5);
    expect(localStorage.getItem("harmonela_even_loudness")).toBe("true");
  });

  it("a measurement taken back for the song playing puts it at its own level; another song's changes nothing", async () => {
    await startPlayback(S[4]!);
    vi.mocked(setSongGain).mockClear();
    stale.listener(S[1]!.id);
    expect(setSongGain).not.toHaveBeenCalled();
    stale.listener(S[4]!.id);
    expect(vi.mocked(setSongGain).mock.calls).toEqual([[1]]);
  });
});
