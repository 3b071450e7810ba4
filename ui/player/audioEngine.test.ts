import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAudioContext } from "../test/fakeAudioContext";

// A stand-in for the playback library, as the real one behaves in its
// streaming mode: each sound takes an element from the library's pool of
// spare ones (or a new one) and sets its source at once; the element goes
// back to the pool when the sound unloads. It answers late: its listeners run
// only when the test lets them (`answerAll`). While a play is starting it
// queues a pause, seek, volume or stop, and steps through that queue only
// when the answer it waits for is the one at its head (a pause behind a play
// that was not queued is never run). A play that names no sound while one is
// starting or playing starts a second copy. An element holding less than
// enough to play on waits for "can play through" before it starts.
const FakeHowler = { _html5AudioPool: [] as HTMLAudioElement[] };
const HAVE_ENOUGH = 4;

/** An element whose play and pause take effect at once, as the web view's do. */
function playable(element: HTMLAudioElement): HTMLAudioElement {
  if (Object.getOwnPropertyDescriptor(element, "paused")) return element;
  let paused = true;
  Object.defineProperty(element, "paused", { get: () => paused, configurable: true });
  Object.defineProperty(element, "readyState", { value: HAVE_ENOUGH, writable: true, configurable: true });
  element.play = () => {
    paused = false;
    return Promise.resolve();
  };
  element.pause = () => {
    paused = true;
    interrupted.get(element)?.();
  };
  return element;
}

let answers: (() => void)[] = [];
// A play not yet answered fails when its element is paused meanwhile.
const interrupted = new WeakMap<HTMLAudioElement, () => void>();
/** Lets every late answer of the library through, those they cause too. */
function answerAll(): void {
  while (answers.length > 0) answers.shift()!();
}

class FakeHowl {
  static made: FakeHowl[] = [];
  log: string[] = [];
  copies = 0;
  at: unknown = 0;
  length: unknown = 0;
  element: HTMLAudioElement;
  /** The element's cross-origin mode when its source was set. */
  crossOriginAtSource: string | null;
  _sounds: { _node: HTMLAudioElement; _id: number; _paused: boolean }[];
  _state = "loaded";
  _playLock = false;
  _queue: { event: string; action: () => void }[] = [];
  constructor(public options: Record<string, unknown>) {
    this.element = playable(FakeHowler._html5AudioPool.pop() ?? new Audio());
    this.crossOriginAtSource = this.element.crossOrigin;
    this._sounds = [{ _node: this.element, _id: 1000 + FakeHowl.made.length, _paused: true }];
    FakeHowl.made.push(this);
    this._state = "loading";
    answers.push(() => {
      this._state = "loaded";
      this.loadQueue();
    });
    if (options["autoplay"] !== false) this.start(undefined);
  }
  private emit(event: string) {
    answers.push(() => (this.options[`on${event}`] as (() => void) | undefined)?.());
    this.loadQueue(event);
  }
  private loadQueue(event?: string) {
    const head = this._queue[0];
    if (!head) return;
    if (head.event === event) {
      this._queue.shift();
      this.loadQueue();
    }
    if (!event) head.action();
  }
  /** Queues `action` when the library would; true then. */
  private held(event: string, action: () => void): boolean {
    if (this._state === "loaded" && !this._playLock) return false;
    this._queue.push({ event, action });
    return true;
  }
  private start(id: number | undefined) {
    const sound = this._sounds[0]!;
    if (id === undefined && (this._playLock || !sound._paused)) {
      this.copies += 1;
      return;
    }
    if (this.held("play", () => this.start(sound._id))) return;
    if (!sound._paused) return this.loadQueue("play");
    const node = sound._node;
    const begin = () => {
      this._playLock = true;
      sound._paused = false;
      void node.play();
      const answer = () => {
        interrupted.delete(node);
        this._playLock = false;
        this.emit("play");
      };
      answers.push(answer);
      interrupted.set(node, () => {
        interrupted.delete(node);
        answers = answers.filter((a) => a !== answer);
        this._playLock = false;
        sound._paused = true;
        this.emit("playerror");
      });
    };
    if (node.readyState >= 3) return begin();
    this._playLock = true;
    this._state = "loading";
    node.addEventListener("canplaythrough", () => {
      this._state = "loaded";
      begin();
    }, { once: true });
  }
  play(id?: number) { this.log.push("play"); this.start(id); }
  pause(id?: number) {
    this.log.push("pause");
    if (this.held("pause", () => this.pause(id))) return;
    const sound = this._sounds[0]!;
    if (!sound._paused) {
      sound._paused = true;
      sound._node.pause();
    }
    this.emit("pause");
  }
  stop() { this.log.push("stop"); this._sounds[0]!._paused = true; this.element.pause(); }
  unload() { this.log.push("unload"); FakeHowler._html5AudioPool.push(this.element); }
  playing() { return !this._sounds[0]!._paused; }
  seek(s?: number) {
    if (s === undefined) return this.at;
    this.log.push(`seek ${s}`);
    if (!this.held("seek", () => this.seek(s))) {
      this.at = s;
      this.emit("seek");
    }
    return this;
  }
  duration() { return this.length; }
  volume(v: number) {
    this.log.push(`volume ${v}`);
    if (!this.held("volume", () => this.volume(v))) this.emit("volume");
  }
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
  answers = [];
  FakeHowler._html5AudioPool = [];
  vi.resetModules();
  engine = await import("./audioEngine");
  ({ usePlayerStore } = await import("./playerStore"));
  usePlayerStore.setState({ volume: 1 });
});

// Past the first song the library is there and every load is immediate.
const libraryLoaded = () => engine.loadAudioLibrary();
// The engine checks the element a moment after each request; a check still
// waiting when a test ends must not fire into the next test or after teardown.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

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

  // A pause that came just before the song's end leaves the repeat paused.
  it.each([true, false])("replays the last load from the start at the volume set now (playing: %s)", (isPlaying) => {
    const onEnd = vi.fn();
    engine.loadAndPlay("/audio/5a.opus", { onEnd, volume: 0.9 });
    usePlayerStore.setState({ volume: 0, isPlaying });
    engine.replayCurrent();
    const [first, again] = FakeHowl.made;
    expect(first!.log).toEqual(["stop", "unload"]);
    expect(again!.options).toMatchObject({ src: first!.options["src"], format: ["webm"], volume: 0, autoplay: isPlaying });
    (again!.options["onend"] as () => void)();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  describe("ends as asked last, however late the library answers", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    // What the play-pause key does: it reads the store afresh at each press.
    const press = () => {
      const store = usePlayerStore.getState();
      if (store.isPlaying) {
        engine.pauseAudio();
        store.pause();
      } else {
        engine.resumeAudio();
        store.resume();
      }
    };
    const settle = () => {
      answerAll();
      vi.advanceTimersByTime(engine.SETTLE_CHECK_MS);
      answerAll();
    };
    // The library's answers come after every `every`th press (0: only after
    // the last), on a song already sounding or one still starting.
    it.each([
      [11, 0, "sounding"],
      [12, 0, "sounding"],
      [11, 1, "sounding"],
      [11, 2, "sounding"],
      [12, 3, "sounding"],
      [7, 5, "sounding"],
      [11, 0, "starting"],
      [12, 2, "starting"],
    ])("%i quick presses, answers after every %i, on a song %s", (presses, every, song) => {
      engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
      if (song === "sounding") answerAll();
      usePlayerStore.setState({ isPlaying: true });
      for (let i = 1; i <= presses; i++) {
        press();
        if (every > 0 && i % every === 0) answerAll();
      }
      settle();
      const sound = FakeHowl.made[0]!;
      expect(FakeHowl.made).toHaveLength(1);
      expect({ paused: sound.element.paused, copies: sound.copies }).toEqual({
        paused: !usePlayerStore.getState().isPlaying,
        copies: 0,
      });
    });

    it("a seek and a volume asked while a play starts are kept, and the pause after them too", () => {
      engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 1 });
      engine.pauseAudio();
      settle();
      engine.resumeAudio();
      engine.seekAudio(30);
      engine.setAudioVolume(0.4);
      engine.pauseAudio();
      settle();
      const sound = FakeHowl.made[0]!;
      expect({ paused: sound.element.paused, at: sound.at }).toEqual({ paused: true, at: 30 });
      expect(sound.log).toContain("volume 0.4");
    });

    it("a play the library never answers: a pause asked meanwhile still reaches the element, and a play after it", () => {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
      answerAll();
      engine.pauseAudio();
      answerAll();
      engine.resumeAudio();
      const sound = FakeHowl.made[0]!;
      expect(sound.element.paused).toBe(false);
      answers = [];
      engine.pauseAudio();
      vi.advanceTimersByTime(engine.SETTLE_CHECK_MS);
      expect(sound.element.paused).toBe(true);
      engine.resumeAudio();
      settle();
      expect({ paused: sound.element.paused, copies: sound.copies }).toEqual({ paused: false, copies: 0 });
      // The pause that stopped the start is no play failure.
      expect(error).not.toHaveBeenCalled();
    });

    it("a song that ended is not started again by itself, and plays once more when asked", () => {
      engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
      answerAll();
      const sound = FakeHowl.made[0]!;
      sound.stop();
      (sound.options["onend"] as () => void)();
      settle();
      expect(sound.element.paused).toBe(true);
      engine.resumeAudio();
      settle();
      expect({ paused: sound.element.paused, copies: sound.copies }).toEqual({ paused: false, copies: 0 });
    });

    it("a late answer of a sound already replaced changes nothing", () => {
      engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
      engine.loadAndPlay("/audio/5b.m4a", { onEnd: () => {} });
      engine.pauseAudio();
      settle();
      expect(FakeHowl.made.map((h) => h.element.paused)).toEqual([true, true]);
    });
  });

  it("a paused element held with only its current frame starts again when resumed", () => {
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {} });
    answerAll();
    const sound = FakeHowl.made[0]!;
    const told = vi.fn();
    sound.element.addEventListener("canplaythrough", told);
    engine.pauseAudio();
    answerAll();
    // The web view stopped loading it: the library would wait for "can play through".
    Object.defineProperty(sound.element, "readyState", { value: HTMLMediaElement.HAVE_CURRENT_DATA });
    engine.resumeAudio();
    answerAll();
    expect([told.mock.calls.length, sound.element.paused]).toEqual([1, false]);
    // Where the library is not waiting, nothing is said.
    engine.pauseAudio();
    answerAll();
    Object.defineProperty(sound.element, "readyState", { value: HAVE_ENOUGH });
    engine.resumeAudio();
    answerAll();
    expect([told.mock.calls.length, sound.element.paused]).toEqual([1, false]);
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

  it("an element another sound gave back unmarked (the silent warm-up's) is marked before a song takes it", () => {
    const warmUps = new Audio();
    FakeHowler._html5AudioPool.push(warmUps);
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 1, gain: 2 });
    const song = FakeHowl.made[0]!;
    expect([song.element, song.crossOriginAtSource]).toEqual([warmUps, "anonymous"]);
    expect(stage().context.sources.map((s) => s.element)).toEqual([warmUps]);
  });

  it("an element not marked for cross-origin reads plays by itself, at its own volume", () => {
    const unmarked = new Audio();
    FakeHowler._html5AudioPool.push(unmarked);
    Object.defineProperty(unmarked, "crossOrigin", { get: () => null, set: () => {} });
    engine.loadAndPlay("/audio/5a.m4a", { onEnd: () => {}, volume: 0.5, gain: 3 });
    expect(FakeAudioContext.made[0]?.sources ?? []).toEqual([]);
    engine.setAudioVolume(0.3);
    answerAll();
    expect(FakeHowl.made[0]!.log).toEqual(["volume 0.3"]);
  });
});
