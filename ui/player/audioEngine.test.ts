import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAudioContext } from "../test/fakeAudioContext";

// A stand-in for the playback library: records each sound made and what was
// done to it. As the real one in its streaming mode, each sound takes an
// element from the library's pool of spare ones (or a new one) and sets its
// source at once; the element goes back to the pool when the sound unloads.
const FakeHowler = { _html5AudioPool: [] as HTMLAudioElement[] };
class FakeHowl {
  static made: FakeHowl[] = [];
  log: string[] = [];
  isPlaying: boolean;
  at: unknown = 0;
  length: unknown = 0;
  element: HTMLAudioElement;
  /** The element's cross-origin mode when its source was set. */
  crossOriginAtSource: string | null;
  _sounds: { _node: HTMLAudioElement }[];
  constructor(public options: Record<string, unknown>) {
    this.isPlaying = options["autoplay"] !== false;
    this.element = FakeHowler._html5AudioPool.pop() ?? new Audio();
    this.crossOriginAtSource = this.element.crossOrigin;
    this._sounds = [{ _node: this.element }];
    FakeHowl.made.push(this);
  }
  stop() { this.log.push("stop"); this.isPlaying = false; }
  unload() { this.log.push("unload"); FakeHowler._html5AudioPool.push(this.element); }
  play() { this.log.push("play"); this.isPlaying = true; }
  pause() { this.log.push("pause"); this.isPlaying = false; }
  playing() { return this.isPlaying; }
  seek(s?: number) { if (s === undefined) return this.at; this.log.push(`seek ${s}`); return this; }
  duration() { return this.length; }
  volume(v: number) { this.log.push(`volume ${v}`); }
}
vi.mock("howler", () => ({ Howl: FakeHowl, Howler: FakeHowler }));

type Engine = typeof import("./audioEngine");
let engine: Engine;
// Taken after each module reset, so it is the store the engine reads.
let usePlayerStore: (typeof import("./playerStore"))["usePlayerStore"];

beforeAll(() => {
  window.__HARMONELA__ = { mediaBase: "http://127.0.0.1:4100/t0k3n/" };
});
beforeEach(async () => {
  FakeHowl.made = [];
  FakeHowler._html5AudioPool = [];
  vi.resetModules();
  engine = await import("./audioEngine");
  ({ usePlayerStore } = await import("./playerStore"));
  usePlayerStore.setState({ volume: 1 });
});

// Past the first song the library is there and every load is immediate.
const libraryLoaded = () => engine.loadAudioLibrary();
afterEach(() => vi.restoreAllMocks());

describe("format hints", () => {
  it.each([
    ["/a/s.m4a", ["m4a"]],
    ["/a/s.MP4", ["m4a"]],
    ["/a/s.aac", ["m4a"]],
    ["/a/s.webm", ["webm"]],
    ["/a/s.opus", ["webm"]],
    ["/a/s.mp3", ["mp3"]],
    ["/a/s.ogg", ["ogg"]],
    ["/a.dir/song", ["mp3"]],
  ])("%s", (path, formats) => {
    expect(engine.formatsFor(path)).toEqual(formats);
  });
});

describe("the loaded sound", () => {
  beforeEach(libraryLoaded);

  it("does nothing and reads 0 before anything is loaded", () => {
    engine.pauseAudio();
    engine.resumeAudio();
    engine.seekAudio(3);
    engine.replayCurrent();
    expect([engine.getAudioPosition(), engine.getAudioDuration(), FakeHowl.made.length]).toEqual([0, 0, 0]);
  });

  it("streams from the local-media address, and a new load unloads the old sound first", () => {
    const onEnd = vi.fn();
    engine.loadAndPlay("/home/u/audio/5a.m4a", { onEnd, volume: 0.4 });
    expect(FakeHowl.made[0]!.options).toMatchObject({
      src: ["http://127.0.0.1:4100/t0k3n/home/u/audio/5a.m4a"],
      format: ["m4a"],
      html5: true,
      autoplay: true,
      volume: 0.4,
    });
    engine.loadAndPlay("/home/u/audio/5b.webm", { onEnd });
    expect(FakeHowl.made[0]!.log).toEqual(["stop", "unload"]);
    expect(FakeHowl.made[1]!.options).toMatchObject({ format: ["webm"], volume: 1 });
    (FakeHowl.made[1]!.options["onend"] as () => void)();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it("replays the last load from the start at the volume set now", () => {
    const onEnd = vi.fn();
    engine.loadAndPlay("/audio/5a.opus", { onEnd, volume: 0.9 });
    usePlayerStore.setState({ volume: 0 });
    engine.replayCurrent();
    const [first, again] = FakeHowl.made;
    expect(first!.log).toEqual(["stop", "unload"]);
    expect(again!.options).toMatchObject({ src: first!.options["src"], format: ["webm"], volume: 0 });
    (again!.options["onend"] as () => void)();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it("resuming a sound that already plays does not start a second copy", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    const sound = FakeHowl.made[0]!;
    engine.resumeAudio();
    engine.pauseAudio();
    engine.resumeAudio();
    expect(sound.log).toEqual(["pause", "play"]);
  });

  it("a paused element held with only its current frame starts again when resumed", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    const sound = FakeHowl.made[0]! as FakeHowl & { _state?: string; _sounds?: { _node: HTMLAudioElement }[] };
    const held = document.createElement("audio");
    Object.defineProperty(held, "readyState", { value: HTMLMediaElement.HAVE_CURRENT_DATA });
    const told = vi.fn();
    held.addEventListener("canplaythrough", told);
    sound._sounds = [{ _node: held }];
    engine.pauseAudio();
    // The library, asked to play, waits for the element to say it can play through.
    sound.play = () => {
      sound.log.push("play");
      sound._state = "loading";
    };
    engine.resumeAudio();
    expect(told).toHaveBeenCalledTimes(1);
    // Where the library is not waiting, nothing is said.
    sound._state = "loaded";
    engine.pauseAudio();
    sound.play = () => sound.log.push("play");
    engine.resumeAudio();
    expect(told).toHaveBeenCalledTimes(1);
  });

  it("reads 0 where the library gives no number", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    const sound = FakeHowl.made[0]!;
    sound.at = sound;
    sound.length = Number.NaN;
    expect([engine.getAudioPosition(), engine.getAudioDuration()]).toEqual([0, 0]);
    sound.at = 12.5;
    sound.length = 200;
    expect([engine.getAudioPosition(), engine.getAudioDuration()]).toEqual([12.5, 200]);
  });

  it("logs load and play failures and leaves the store alone", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    usePlayerStore.setState({ isPlaying: true });
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    const options = FakeHowl.made[0]!.options;
    (options["onloaderror"] as (id: number, e: unknown) => void)(1, "decode");
    (options["onplayerror"] as (id: number, e: unknown) => void)(1, "blocked");
    expect(error.mock.calls).toEqual([["[audio] load error:", "decode"], ["[audio] play error:", "blocked"]]);
    expect(usePlayerStore.getState().isPlaying).toBe(true);
  });
});

describe("the first song, while the library loads", () => {
  // Waits on the library's own load, not on a timer tick: a busy machine can
  // take longer than one tick to resolve the module. The engine's handler was
  // attached first, so it has run by the time this await returns.
  const settle = () => engine.loadAudioLibrary().then(() => {}, () => {});

  it("is made once the library is there; a newer load meanwhile replaces it", async () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    engine.loadAndPlay("/audio/5b.webm", { onEnd: () => {}, volume: 0.5 });
    expect(FakeHowl.made).toHaveLength(0);
    await settle();
    expect(FakeHowl.made).toHaveLength(1);
    expect(FakeHowl.made[0]!.options).toMatchObject({ format: ["webm"], autoplay: true, volume: 0.5 });
  });

  it("keeps a pause and a volume change asked for before it exists", async () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    engine.pauseAudio();
    engine.setAudioVolume(0.2);
    await settle();
    expect(FakeHowl.made[0]!.options).toMatchObject({ autoplay: false, volume: 0.2 });
    engine.resumeAudio();
    expect(FakeHowl.made[0]!.log).toEqual(["play"]);
  });

  it("a library that fails to load is logged, and the next song tries again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.doMock("howler", () => {
      throw new Error("no chunk");
    });
    vi.resetModules();
    engine = await import("./audioEngine");
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    await settle();
    expect(error).toHaveBeenCalledWith("[audio] load error:", expect.anything());
    vi.doMock("howler", () => ({ Howl: FakeHowl, Howler: FakeHowler }));
    engine.loadAndPlay("/audio/5b.m4a", { onEnd: () => {} });
    await settle();
    expect(FakeHowl.made.map((h) => h.options["src"])).toEqual([["http://127.0.0.1:4100/t0k3n/audio/5b.m4a"]]);
  });
});

describe("the gain stage", () => {
  beforeEach(async () => {
    FakeAudioContext.made = [];
    vi.stubGlobal("AudioContext", FakeAudioContext);
    vi.resetModules();
    engine = await import("./audioEngine");
    ({ usePlayerStore } = await import("./playerStore"));
    await libraryLoaded();
  });
  afterEach(() => vi.unstubAllGlobals());

  const stage = () => {
    const [context] = FakeAudioContext.made;
    return { context: context!, gain: context!.gains[0]! };
  };

  it("every song sounds through one gain stage at its gain times the volume; the element plays at full", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 0.5, gain: 2 });
    const first = FakeHowl.made[0]!;
    // Marked before the library set its source, or the stage would hear silence.
    expect(first.crossOriginAtSource).toBe("anonymous");
    const { context, gain } = stage();
    expect(context.sources.map((s) => [s.element, s.targets])).toEqual([[first.element, [gain]]]);
    expect(gain.targets).toEqual([context.destination]);
    expect(gain.gain.value).toBe(1);
    expect(first.log).toEqual(["volume 1"]);

    engine.setAudioVolume(0.25);
    expect(gain.gain.value).toBe(0.5);
    engine.setSongGain(0.5);
    expect(gain.gain.value).toBe(0.125);
    expect(first.log).toEqual(["volume 1"]);
  });

  it("the library's reused element keeps its one source; the next song and a repeat take their gains", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 1, gain: 2 });
    engine.loadAndPlay("/audio/5b.m4a", { onEnd: () => {}, volume: 1, gain: 0.5 });
    const [first, second] = FakeHowl.made;
    expect(second!.element).toBe(first!.element);
    const { context, gain } = stage();
    expect(context.sources).toHaveLength(1);
    expect(context.sources[0]!.targets).toEqual([gain]);
    expect(gain.gain.value).toBe(0.5);
    engine.setSongGain(4);
    engine.replayCurrent();
    expect(FakeHowl.made).toHaveLength(3);
    expect(gain.gain.value).toBe(4);
    expect(FakeAudioContext.made).toHaveLength(1);
  });

  it("an element not marked for cross-origin reads plays by itself, at its own volume", () => {
    const unmarked = new Audio();
    FakeHowler._html5AudioPool.push(unmarked);
    Object.defineProperty(unmarked, "crossOrigin", { get: () => null, set: () => {} });
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 0.5, gain: 3 });
    expect(FakeAudioContext.made[0]?.sources ?? []).toEqual([]);
    engine.setAudioVolume(0.3);
    expect(FakeHowl.made[0]!.log).toEqual(["volume 0.3"]);
  });
});
