// Hooks for the end-to-end tests, loaded only by the test build: opening the
// add-song dialog, and what the dialog and its preview player show.
import { invoke } from "../host/core";
import { hostFetch, responseBytes } from "../host/http";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { currentPreviewElement, seekPreview, stopPreview, usePreviewStore } from "../common/preview";
import { RANGE_BYTES, STREAM_TYPE } from "../common/rangeLoader";
import { useAddSongStore } from "./addSong";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

function ranges(r: TimeRanges): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i < r.length; i++) out.push([r.start(i), r.end(i)]);
  return out;
}

// The object is shared with the other hooks: add keys, never replace it.
const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  openAddSong: () => useLibraryUiStore.getState().openAddSong(),
  addSong() {
    const s = useAddSongStore.getState();
    return { step: s.step, error: s.error, progress: s.progress, saving: s.saving, results: s.results.map((r) => r.id) };
  },
  preview() {
    const s = usePreviewStore.getState();
    const el = currentPreviewElement();
    return {
      previewId: s.previewId,
      loading: s.loading,
      playing: s.playing,
      failed: s.failed,
      element: el && {
        src: el.src,
        paused: el.paused,
        currentTime: el.currentTime,
        buffered: ranges(el.buffered),
      },
    };
  },
  seekPreview: (seconds: number) => seekPreview(seconds),
  stopPreview: () => stopPreview(),
  /**
   * One range of `url` as the preview reads it: the host's HTTP service
   * (request, answer and the body across the bridge), then the append into
   * a fresh source buffer. Times in milliseconds.
   */
  async benchRange(url: string) {
    const t0 = performance.now();
    const response = await hostFetch(url, { headers: { Range: `bytes=0-${RANGE_BYTES - 1}` } });
    const head = performance.now();
    const bytes = await responseBytes(response);
    const fetched = performance.now();
    const source = new MediaSource();
    const el = new Audio();
    el.src = URL.createObjectURL(source);
    await new Promise((resolve) => source.addEventListener("sourceopen", resolve, { once: true }));
    const buffer = source.addSourceBuffer(STREAM_TYPE);
    const t2 = performance.now();
    buffer.appendBuffer(bytes);
    await new Promise((resolve) => buffer.addEventListener("updateend", resolve, { once: true }));
    const appended = performance.now();
    URL.revokeObjectURL(el.src);
    el.removeAttribute("src");
    el.load();
    return { status: response.status, bytes: bytes.length, fetchMs: fetched - t0, headMs: head - t0, appendMs: appended - t2 };
  },
  /**
   * The same range fetched by the web view itself, past the host: what the
   * engine's own network path costs to take in 2 MiB from loopback. The
   * difference to `benchRange`'s fetch is what the host and the bridge add.
   */
  async benchRangeDirect(url: string) {
    const t0 = performance.now();
    const response = await fetch(url, { headers: { Range: `bytes=0-${RANGE_BYTES - 1}` } });
    const head = performance.now();
    const bytes = (await response.arrayBuffer()).byteLength;
    return { status: response.status, bytes, fetchMs: performance.now() - t0, headMs: head - t0 };
  },
  /**
   * The same range through the host's calls one by one, to see where the
   * time goes: one empty call (the bridge's own round trip), the request,
   * its head, and every piece of the body. With `settleMs` the body is read
   * only after that wait, when the host holds all of it: its time is then
   * the bridge's alone. Times in milliseconds.
   */
  async benchRangeSteps(url: string, settleMs = 0) {
    const t0 = performance.now();
    await invoke("app.version");
    const t1 = performance.now();
    const rid = await invoke<number>("http.fetch", {
      clientConfig: { method: "GET", url, headers: [["Range", `bytes=0-${RANGE_BYTES - 1}`]], data: null },
    });
    const t2 = performance.now();
    const sent = await invoke<{ rid: number; status: number }>("http.send", { rid });
    if (settleMs > 0) await new Promise((resolve) => setTimeout(resolve, settleMs));
    const t3 = performance.now();
    const pieces: number[] = [];
    let bytes = 0;
    for (;;) {
      const piece = await invoke<Uint8Array>("http.read_body", { rid: sent.rid });
      if (piece.length > 1) {
        pieces.push(piece.length - 1);
        bytes += piece.length - 1;
      }
      if (piece.length === 0 || piece[piece.length - 1] === 1) break;
    }
    const t4 = performance.now();
    return { bytes, pingMs: t1 - t0, fetchMs: t2 - t1, headMs: t3 - t2 - settleMs, bodyMs: t4 - t3, pieces };
  },
  addSongReady: true,
});
