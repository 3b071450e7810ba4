import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { useAudioHost } from "../test/audioFolderFixture";

// The playback library as the warm-up sees it: each sound made, and what
// was done to it; `settle` ends its load as the web view would.
class FakeHowl {
  static made: FakeHowl[] = [];
  log: string[] = [];
  constructor(public options: Record<string, (...a: unknown[]) => void> & Record<string, unknown>) {
    FakeHowl.made.push(this);
  }
  stop() { this.log.push("stop"); }
  unload() { this.log.push("unload"); }
  settle(outcome: "onplay" | "onloaderror") { this.options[outcome]!(1, "x"); }
}
vi.mock("howler", () => ({ Howl: FakeHowl }));
vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const SONG = "aaaaaaaa-0000-4000-8000-000000000001";
const MEDIA_BASE = "http://127.0.0.1:4100/t0k3n/";
const folder = useAudioHost(vi.mocked(invoke));
let warm: typeof import("./warmUp");
let usePlayerStore: (typeof import("./playerStore"))["usePlayerStore"];
let store: typeof import("../media/audioStore");

// Each test is a new run (the warm-up happens once a run).
beforeEach(async () => {
  window.__HARMONELA__ = { mediaBase: MEDIA_BASE };
  FakeHowl.made = [];
  vi.resetModules();
  [warm, { usePlayerStore }, store] = await Promise.all([import("./warmUp"), import("./playerStore"), import("../media/audioStore")]);
});

/** Runs the warm-up until it has made its sound (or given up). */
async function begin() {
  const done = warm.warmUp();
  await vi.waitFor(() => expect(FakeHowl.made.length).toBe(1));
  return { done, sound: FakeHowl.made[0]! };
}

describe("the media pipeline's warm-up", () => {
  it("plays a downloaded file silently through the library and stops it as it sounds", async () => {
    folder.files(`${SONG}.m4a`);
    const { done, sound } = await begin();
    expect(sound.options).toMatchObject({ html5: true, volume: 0, autoplay: true, format: ["m4a"] });
    expect(sound.options["src"]).toEqual([`${MEDIA_BASE}${folder.dir().slice(1)}/${SONG}.m4a#warm-up`]);
    sound.settle("onplay");
    await expect(done).resolves.toBe(true);
    expect(sound.log).toEqual(["stop", "unload"]);
    // Once a run.
    await expect(warm.warmUp()).resolves.toBe(false);
    expect(FakeHowl.made).toHaveLength(1);
  });

  it("gets out of the way of a song that starts meanwhile", async () => {
    folder.files(`${SONG}.m4a`);
    const { done, sound } = await begin();
    usePlayerStore.setState({ currentSong: { id: SONG } as never });
    await expect(done).resolves.toBe(false);
    expect(sound.log).toEqual(["stop", "unload"]);
  });

  it.each([
    ["no file downloaded", () => {}],
    ["a song already playing", () => usePlayerStore.setState({ currentSong: { id: SONG } as never })],
  ])("makes no sound with %s", async (_name, arrange) => {
    arrange();
    await expect(warm.warmUp()).resolves.toBe(false);
    expect(FakeHowl.made).toHaveLength(0);
  });

  it("a file that fails to load ends it quietly", async () => {
    folder.files(`${SONG}.m4a`);
    const { done, sound } = await begin();
    sound.settle("onloaderror");
    await expect(done).resolves.toBe(false);
  });
});

describe("the warm-up's schedule", () => {
  // Only the timers are faked: the host double's file work still runs. The
  // folder is there, empty, so that every look lists it.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    folder.files();
  });
  afterEach(() => void vi.useRealTimers());

  const listings = () => folder.host().calls.filter((c) => c.cmd === "fs.read_dir").length;
  /** Lets the host double's answers and the library's loading through. */
  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  /** Moves the clock on, letting each attempt's host calls answer as it goes. */
  const after = async (ms: number) => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  };
  /** A download that has just put its file in the folder, as the downloader reports it. */
  const downloaded = (id: string) => {
    folder.files(`${id}.m4a`);
    store.reportAudioChange({ kind: "written", songId: id });
  };
  const play = () => usePlayerStore.setState({ currentSong: { id: SONG } as never });

  it("tries again shortly after a download brings the first file, and plays that file", async () => {
    warm.scheduleWarmUp();
    await after(warm.WARM_UP_DELAY_MS);
    expect(listings()).toBe(1);
    downloaded(SONG);
    await settle();
    expect(FakeHowl.made).toHaveLength(0);
    await after(warm.FILE_SETTLE_MS);
    expect(FakeHowl.made).toHaveLength(1);
    expect(FakeHowl.made[0]!.options["src"]).toEqual([`${MEDIA_BASE}${folder.dir().slice(1)}/${SONG}.m4a#warm-up`]);
  });

  it("looks at the folder itself further and further apart while no file is there, and finds one put there behind its back", async () => {
    warm.scheduleWarmUp();
    await after(warm.WARM_UP_DELAY_MS);
    const [first, second] = warm.LOOK_AGAIN_MS;
    await after(first! - 1);
    expect(listings()).toBe(1);
    await after(1);
    expect(listings()).toBe(2);
    await after(second! - 1);
    expect(listings()).toBe(2);
    // An hour of an empty folder costs a listing a minute at most.
    await after(3_600_000);
    expect(listings()).toBeLessThanOrEqual(2 + 61);
    folder.files(`${SONG}.m4a`);
    await after(warm.LOOK_AGAIN_MS.at(-1)!);
    expect(FakeHowl.made).toHaveLength(1);
  });

  it.each([
    ["it has sounded", (sound: FakeHowl) => sound.settle("onplay")],
    ["a song came first", () => play()],
    ["its file would not load", (sound: FakeHowl) => sound.settle("onloaderror")],
  ])("is over once %s: no more sounds and no more looks", async (_name, outcome) => {
    folder.files(`${SONG}.m4a`);
    warm.scheduleWarmUp();
    await after(warm.WARM_UP_DELAY_MS);
    expect(FakeHowl.made).toHaveLength(1);
    outcome(FakeHowl.made[0]!);
    await settle();
    usePlayerStore.setState({ currentSong: null });
    const looked = listings();
    downloaded("bbbbbbbb-0000-4000-8000-000000000002");
    await after(3_600_000);
    expect(FakeHowl.made).toHaveLength(1);
    // Only the picture's own listing after the download.
    expect(listings()).toBe(looked + 1);
  });

  it.each([
    ["from before the frame appears", () => play(), 0],
    ["while it waits for a file", () => {}, 1],
  ])("never begins with a song started %s", async (_name, before, looks) => {
    before();
    warm.scheduleWarmUp();
    await after(warm.WARM_UP_DELAY_MS);
    play();
    downloaded(SONG);
    await after(3_600_000);
    expect(FakeHowl.made).toHaveLength(0);
    expect(listings()).toBe(looks + 1);
  });

  it("stops trying once cancelled (the frame left)", async () => {
    const cancel = warm.scheduleWarmUp();
    await after(warm.WARM_UP_DELAY_MS);
    cancel();
    downloaded(SONG);
    await after(3_600_000);
    expect(FakeHowl.made).toHaveLength(0);
  });
});
