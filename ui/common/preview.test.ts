import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../player/audioEngine", () => ({ pauseAudio: vi.fn() }));

import { failure, ok, type Result } from "./result";
import type { SearchResult } from "../media/youtube";
import { linkPreviewToPlayer } from "../player/previewLink";
import { FakeMediaElement } from "../test/fakeMediaElement";
import { FakeMediaSource } from "../test/fakeMediaSource";
import { pauseAudio } from "../player/audioEngine";
import { usePlayerStore } from "../player/playerStore";
import {
  keepMainPlaying,
  parsePreviewVolume,
  pauseMainAndPreview,
  previewClick,
  resetPreview,
  setPreviewDeps,
  stopPreview,
  usePreviewStore,
  watchMainPlayer,
} from "./preview";
import type { RangeLoader } from "./rangeLoader";

const result = (id: string, duration = 30): SearchResult => ({
  id,
  title: `Título ${id}`,
  channel: "Canal",
  duration,
  webpage_url: `https://www.youtube.com/watch?v=${id}`,
});

interface LoaderDouble extends RangeLoader {
  url: string;
  abort: ReturnType<typeof vi.fn>;
}

let elements: FakeMediaElement[];
let loaders: LoaderDouble[];
let revoked: string[];
let waits: number[];
let urlAnswers: ((id: string) => Promise<Result<string>>) | null;
let urlCalls: string[];
let streaming: boolean;
let restore: () => void;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  // The main player as the program links it, so that the cases below try the
  // preview and the player together.
  linkPreviewToPlayer();
  elements = [];
  loaders = [];
  revoked = [];
  waits = [];
  urlCalls = [];
  urlAnswers = null;
  streaming = true;
  let made = 0;
  restore = setPreviewDeps({
    getPreviewUrl: (id) => {
      urlCalls.push(id);
      return urlAnswers ? urlAnswers(id) : Promise.resolve(ok(`https://media.example/${id}/${urlCalls.length}`));
    },
    createElement: () => {
      const el = new FakeMediaElement();
      elements.push(el);
      return el;
    },
    streamSupported: () => streaming,
    createMediaSource: () => new FakeMediaSource(),
    createObjectURL: () => `blob:preview-${++made}`,
    revokeObjectURL: (url) => void revoked.push(url),
    startLoader: (url) => {
      const loader = { url, abort: vi.fn(), jumpToByte: vi.fn(), byteForTime: () => 0, getTotalSize: () => 0, finished: Promise.resolve() };
      loaders.push(loader);
      return loader;
    },
    wait: async (ms) => void waits.push(ms),
  });
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  usePlayerStore.setState({ isPlaying: false, currentSong: null });
  resetPreview();
  vi.mocked(pauseAudio).mockClear();
});

afterEach(() => {
  resetPreview();
  restore();
  warn.mockRestore();
});

describe("stored preview volume", () => {
  it.each([
    [null, 0.7],
    ["", 0.7],
    ["abc", 0.7],
    ["Infinity", 0.7],
    ["1.5", 1],
    ["-0.2", 0],
    ["0.25", 0.25],
  ])("%j reads as %d", (stored, volume) => {
    expect(parsePreviewVolume(stored)).toBe(volume);
  });
});

describe("preview attempts", () => {
  it("streams through a media source: object URL on the element, loader on the media URL, playing on 'playing'", async () => {
    previewClick(result("aaaaaaaaaaa"));
    expect(usePreviewStore.getState()).toMatchObject({ previewId: "aaaaaaaaaaa", loading: true });
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    const el = elements[0]!;
    expect(el.src).toBe("blob:preview-1");
    expect(el.preload).toBe("auto");
    expect(el.volume).toBe(0.7);
    expect(loaders[0]!.url).toBe("https://media.example/aaaaaaaaaaa/1");
    expect(usePreviewStore.getState().duration).toBe(30);
    el.fire("playing");
    expect(usePreviewStore.getState()).toMatchObject({ playing: true, loading: false, failed: false });
  });

  it("without stream support the element plays the media URL itself", async () => {
    streaming = false;
    previewClick(result("aaaaaaaaaaa"));
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    expect(elements[0]!.src).toBe("https://media.example/aaaaaaaaaaa/1");
    expect(loaders).toEqual([]);
  });

  it("retries with a fresh URL after 400 and 800 ms, releasing each failed attempt, and fails after the third", async () => {
    let asked = 0;
    urlAnswers = async (id) => (++asked === 1 ? failure("Não foi possível carregar a pré-escuta.") : ok(`https://media.example/${id}/${asked}`));
    previewClick(result("aaaaaaaaaaa"));
    // Attempt 1 fails on the URL, attempt 2 on a media error before anything played.
    await vi.waitFor(() => expect(elements.length).toBe(1));
    elements[0]!.fire("error");
    await vi.waitFor(() => expect(elements.length).toBe(2));
    expect(urlCalls.length).toBe(3);
    expect(loaders[1]!.url).toBe("https://media.example/aaaaaaaaaaa/3");
    const first = elements[0]!;
    expect(first.src).toBe("");
    expect(first.loads).toBe(1);
    expect(loaders[0]!.abort).toHaveBeenCalled();
    expect(revoked).toEqual(["blob:preview-1"]);
    elements[1]!.fire("error");
    await vi.waitFor(() => expect(usePreviewStore.getState().failed).toBe(true));
    expect(waits).toEqual([400, 800]);
    expect(usePreviewStore.getState()).toMatchObject({ playing: false, loading: false });
    expect(warn).toHaveBeenCalledWith("[preview] todas as 3 tentativas falharam");
  });

  it("a media error after playback started is only logged", async () => {
    previewClick(result("aaaaaaaaaaa"));
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    elements[0]!.currentTime = 4;
    elements[0]!.fire("error");
    expect(warn).toHaveBeenCalledWith("[preview] erro não-fatal de áudio");
    expect(elements.length).toBe(1);
    expect(urlCalls.length).toBe(1);
  });

  it("a late URL of an older preview never touches the newer one", async () => {
    let answerOld: (r: Result<string>) => void = () => {};
    urlAnswers = (id) =>
      id === "aaaaaaaaaaa"
        ? new Promise((resolve) => (answerOld = resolve))
        : Promise.resolve(ok(`https://media.example/${id}`));
    previewClick(result("aaaaaaaaaaa"));
    previewClick(result("bbbbbbbbbbb"));
    await vi.waitFor(() => expect(elements.length).toBe(1));
    answerOld(ok("https://media.example/old"));
    await new Promise((r) => setTimeout(r, 0));
    expect(elements.length).toBe(1);
    expect(loaders.map((l) => l.url)).toEqual(["https://media.example/bbbbbbbbbbb"]);
    expect(usePreviewStore.getState().previewId).toBe("bbbbbbbbbbb");
  });

  it("stops and rewinds at the result's duration even when the stream runs on", async () => {
    previewClick(result("aaaaaaaaaaa", 30));
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    const el = elements[0]!;
    el.fire("playing");
    el.currentTime = 12;
    el.fire("timeupdate");
    expect(usePreviewStore.getState().position).toBe(12);
    el.currentTime = 30.2;
    el.fire("timeupdate");
    expect(el.paused).toBe(true);
    expect(el.currentTime).toBe(0);
    expect(usePreviewStore.getState()).toMatchObject({ playing: false, position: 0 });
  });
});

describe("preview controls", () => {
  it("clicking the previewed result pauses and resumes it instead of restarting", async () => {
    const r = result("aaaaaaaaaaa");
    previewClick(r);
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    previewClick(r);
    expect(elements[0]!.paused).toBe(true);
    previewClick(r);
    expect(elements[0]!.paused).toBe(false);
    expect(elements.length).toBe(1);
    expect(urlCalls.length).toBe(1);
  });

  it("stopping releases everything: loader aborted, object URL revoked, source cleared and reloaded", async () => {
    previewClick(result("aaaaaaaaaaa"));
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    stopPreview();
    const el = elements[0]!;
    expect(loaders[0]!.abort).toHaveBeenCalled();
    expect(revoked).toEqual(["blob:preview-1"]);
    expect(el).toMatchObject({ paused: true, src: "", loads: 1 });
    expect(usePreviewStore.getState()).toMatchObject({ previewId: null, playing: false, duration: 0, position: 0 });
  });

  it("the URL cache lives until the reset", async () => {
    const r = result("aaaaaaaaaaa");
    previewClick(r);
    await vi.waitFor(() => expect(elements.length).toBe(1));
    stopPreview();
    previewClick(r);
    await vi.waitFor(() => expect(elements.length).toBe(2));
    expect(urlCalls.length).toBe(1);
    resetPreview();
    previewClick(r);
    await vi.waitFor(() => expect(elements.length).toBe(3));
    expect(urlCalls.length).toBe(2);
  });

  it("with the main player playing, asks first; 'Continuar tocando' leaves it, 'Pausar' pauses it and previews", async () => {
    const song = { id: "s1", title: "Hino", artist: "", filePath: "/a.m4a" } as never;
    usePlayerStore.getState().play(song);
    const r = result("aaaaaaaaaaa");
    previewClick(r);
    expect(usePreviewStore.getState().waiting).toEqual(r);
    keepMainPlaying();
    expect(usePreviewStore.getState().waiting).toBeNull();
    expect(usePlayerStore.getState().isPlaying).toBe(true);
    expect(urlCalls).toEqual([]);

    previewClick(r);
    pauseMainAndPreview();
    expect(pauseAudio).toHaveBeenCalled();
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    expect(usePreviewStore.getState()).toMatchObject({ waiting: null, previewId: "aaaaaaaaaaa" });
  });

  it("the main player starting (a click, a media key) stops the preview", async () => {
    const unwatch = watchMainPlayer();
    previewClick(result("aaaaaaaaaaa"));
    await vi.waitFor(() => expect(elements[0]?.plays).toBe(1));
    usePlayerStore.getState().play({ id: "s1" } as never);
    expect(elements[0]).toMatchObject({ paused: true, src: "" });
    expect(usePreviewStore.getState().previewId).toBeNull();
    unwatch();
  });
});
