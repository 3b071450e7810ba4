import { beforeEach, describe, expect, it, vi } from "vitest";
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

// Each test is a new run (the warm-up happens once a run).
beforeEach(async () => {
  window.__HARMONELA__ = { mediaBase: MEDIA_BASE };
  FakeHowl.made = [];
  vi.resetModules();
  [warm, { usePlayerStore }] = await Promise.all([import("./warmUp"), import("./playerStore")]);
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
