// Hooks for the end-to-end tests, loaded only by the test build: opening the
// add-song dialog, and what the dialog and its preview player show.
import { hostFetch } from "../host/http";
import { useLibraryUiStore } from "../library/libraryUiStore";
import { currentPreviewElement, seekPreview, stopPreview, usePreviewStore } from "../player/preview";
import { RANGE_BYTES, STREAM_TYPE } from "../player/rangeLoader";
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
    const bytes = new Uint8Array(await response.arrayBuffer());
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
    return { status: response.status, bytes: bytes.length, fetchMs: fetched - t0, appendMs: appended - t2 };
  },
  addSongReady: true,
});
