// Streams a remote MP4 audio resource into a media source in byte ranges
// fetched through the host's HTTP service, so playback starts after the
// first range and a jump far ahead fetches from the matching offset instead
// of downloading everything before it.
import { hostFetch, responseBytes } from "../host/http";
import { fragmentAtByte, fragmentAtTime, initSegment, parseFragmentIndex, type Fragment } from "./fragmentIndex";

export const STREAM_TYPE = 'audio/mp4; codecs="mp4a.40.2"';
export const RANGE_BYTES = 2 * 1024 * 1024;
const FETCH_TRIES = 3;
const APPEND_TRIES = 3;
const RETRY_STEP_MS = 300;
/** Seconds of already played audio kept when the buffer is full. */
const KEEP_BEHIND_S = 10;

export interface RangeLoaderCallbacks {
  /** The end, in seconds, of the last buffered range after each append. */
  onBufferedEnd?: (seconds: number) => void;
  /** The element's play time, used to decide what may be dropped. */
  currentTime?: () => number | undefined;
  onError?: (err: unknown) => void;
}

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

export interface RangeLoaderDeps {
  fetch?: FetchLike;
  wait?: (ms: number) => Promise<void>;
}

export interface RangeLoader {
  /** Stops everything: the request in flight and every later pass. */
  abort(): void;
  /** Fetches from `byte` next (moved to the start of its fragment when the stream's index is known). */
  jumpToByte(byte: number): void;
  /** The offset to fetch from to play at `seconds` of a stream lasting `duration`. */
  byteForTime(seconds: number, duration: number): number;
  getTotalSize(): number;
  /** Settles when the loader has stopped (for any reason). */
  finished: Promise<void>;
}

// The slice of a media source the loader uses (a real MediaSource, or a test double).
export interface MediaSourceLike extends EventTarget {
  readonly readyState: string;
  duration: number;
  addSourceBuffer(type: string): SourceBufferLike;
  endOfStream(): void;
}

export interface SourceBufferLike extends EventTarget {
  readonly buffered: TimeRanges;
  readonly updating: boolean;
  appendBuffer(data: BufferSource): void;
  remove(start: number, end: number): void;
  abort(): void;
}

class AbortedError extends Error {
  constructor() {
    super("aborted");
    this.name = "AbortError";
  }
}

const defaultWait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The total size named after the last "/" of a content-range value; 0 when it is not given. */
export function totalFromContentRange(value: string | null): number {
  if (!value) return 0;
  const slash = value.lastIndexOf("/");
  if (slash < 0) return 0;
  const total = Number(value.slice(slash + 1).trim());
  return Number.isSafeInteger(total) && total > 0 ? total : 0;
}

/** True when `seconds` lies inside one of the ranges. */
export function isBuffered(ranges: TimeRanges, seconds: number): boolean {
  for (let i = 0; i < ranges.length; i++) {
    if (seconds >= ranges.start(i) && seconds <= ranges.end(i)) return true;
  }
  return false;
}

function isQuotaError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: string }).name === "QuotaExceededError";
}

// Waits for the buffer to finish its current operation: its update end, or
// the error that a refused append reports before it.
function whenUpdated(buffer: SourceBufferLike): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      buffer.removeEventListener("updateend", done);
      buffer.removeEventListener("error", failed);
      resolve();
    };
    const failed = () => {
      buffer.removeEventListener("updateend", done);
      buffer.removeEventListener("error", failed);
      reject(new Error("source buffer error"));
    };
    buffer.addEventListener("updateend", done);
    buffer.addEventListener("error", failed);
  });
}

interface RangeAnswer {
  status: number;
  bytes: Uint8Array<ArrayBuffer>;
  contentRange: string | null;
}

// One range asked for, which can be aborted on its own.
interface RangeRequest {
  start: number;
  controller: AbortController;
  answer: Promise<RangeAnswer>;
}

export function startRangeLoader(
  url: string,
  mediaSource: MediaSourceLike,
  callbacks: RangeLoaderCallbacks = {},
  deps: RangeLoaderDeps = {},
): RangeLoader {
  const fetchFn: FetchLike = deps.fetch ?? hostFetch;
  const wait = deps.wait ?? defaultWait;
  const whole = new AbortController();
  let totalSize = 0;
  let nextByte = 0;
  let pendingJump: number | null = null;
  let inFlight: RangeRequest | null = null;
  let fragments: Fragment[] | null = null;
  // The stream's ftyp and moov, given again after every reset of the parser.
  let init: Uint8Array<ArrayBuffer> | null = null;
  // Wakes a loader that has ended its stream and waits for a jump back.
  let wake: (() => void) | null = null;

  const aborted = () => whole.signal.aborted;

  function whenOpen(): Promise<boolean> {
    if (mediaSource.readyState === "open") return Promise.resolve(true);
    return new Promise((resolve) => {
      const opened = () => {
        whole.signal.removeEventListener("abort", cancelled);
        resolve(true);
      };
      const cancelled = () => {
        mediaSource.removeEventListener("sourceopen", opened);
        resolve(false);
      };
      mediaSource.addEventListener("sourceopen", opened, { once: true });
      whole.signal.addEventListener("abort", cancelled, { once: true });
    });
  }

  function ask(start: number, end: number): RangeRequest {
    const controller = new AbortController();
    const answer = fetchRange(start, end, controller.signal);
    answer.catch(() => {}); // awaited by the pass that uses it, or dropped
    return { start, controller, answer };
  }

  // One range, up to three tries. The body is read inside the try: a
  // connection dropped halfway through is the usual way a range fails.
  async function fetchRange(start: number, end: number, signal: AbortSignal): Promise<RangeAnswer> {
    let last: unknown = null;
    for (let attempt = 1; attempt <= FETCH_TRIES; attempt++) {
      if (signal.aborted) throw new AbortedError();
      try {
        const response = await fetchFn(url, { method: "GET", headers: { Range: `bytes=${start}-${end}` }, signal });
        const contentRange = response.headers.get("content-range");
        // Past the end of a resource whose size is unknown: nothing to retry.
        if (response.status === 416) {
          void response.body?.cancel().catch(() => {});
          return { status: 416, bytes: new Uint8Array(0), contentRange };
        }
        if (response.status < 200 || response.status > 299) {
          void response.body?.cancel().catch(() => {});
          throw new Error(`HTTP ${response.status}`);
        }
        const bytes = await responseBytes(response);
        return { status: response.status, bytes, contentRange };
      } catch (err) {
        if (signal.aborted) throw new AbortedError();
        last = err;
        console.warn(`[MSE] Range ${start}-${end} falhou (tentativa ${attempt}/${FETCH_TRIES}):`, err);
        if (attempt < FETCH_TRIES) await wait(RETRY_STEP_MS * attempt);
      }
    }
    throw last;
  }

  // One append, up to three tries; a full buffer drops what lies more than
  // ten seconds behind the play time and tries again.
  async function append(buffer: SourceBufferLike, bytes: Uint8Array<ArrayBuffer>): Promise<void> {
    for (let attempt = 1; attempt <= APPEND_TRIES; attempt++) {
      try {
        const updated = whenUpdated(buffer);
        try {
          buffer.appendBuffer(bytes);
        } catch (err) {
          updated.catch(() => {});
          throw err;
        }
        await updated;
        return;
      } catch (err) {
        if (!isQuotaError(err) || attempt === APPEND_TRIES) throw err;
        const ranges = buffer.buffered;
        if (ranges.length === 0) throw err;
        const playTime = callbacks.currentTime?.() ?? 0;
        const start = ranges.start(0);
        const end = Math.max(start + 0.1, playTime - KEEP_BEHIND_S);
        const removed = whenUpdated(buffer);
        buffer.remove(start, end);
        await removed;
      }
    }
  }

  // A stream's head often names no duration (YouTube's says 0), and the
  // element cannot seek past the duration it knows: the index tells the
  // real length before the audio is there. A head without a length makes
  // the web view call the stream endless, and an endless stream is
  // seekable only as far as it is buffered: that is replaced too.
  function lengthenToIndex(list: Fragment[]): void {
    const last = list[list.length - 1]!;
    const end = last.time + last.duration;
    const known = mediaSource.duration;
    if (mediaSource.readyState !== "open" || (Number.isFinite(known) && known >= end)) return;
    try {
      mediaSource.duration = end;
    } catch {
      // Refused while a buffer updates; the element then learns it at the end of the stream.
    }
  }

  function endStream(): void {
    if (mediaSource.readyState !== "open") return;
    try {
      mediaSource.endOfStream();
    } catch {
      // The element may have moved on; an unended stream only delays "ended".
    }
  }

  async function run(): Promise<void> {
    // The first range is asked for while the element opens the media
    // source: both take a while, and the first sound waits for both.
    inFlight = ask(0, RANGE_BYTES - 1);
    if (!(await whenOpen())) return;
    const buffer = mediaSource.addSourceBuffer(STREAM_TYPE);
    let ended = false;
    let afterJump = false;
    while (!aborted()) {
      if (pendingJump !== null) {
        nextByte = pendingJump;
        pendingJump = null;
        ended = false;
        afterJump = true;
      }
      if (ended) {
        // Stay ready for a seek back into audio the full buffer dropped.
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
        wake = null;
        continue;
      }
      const start = nextByte;
      let end = start + RANGE_BYTES - 1;
      if (totalSize > 0) end = Math.min(end, totalSize - 1);
      // Only the range asked for early can be in flight here; a jump made
      // meanwhile has aborted it or moved the start away from it.
      let pass: RangeRequest | null = inFlight;
      if (pass === null || pass.start !== start || pass.controller.signal.aborted) {
        pass?.controller.abort();
        pass = ask(start, end);
        inFlight = pass;
      }
      try {
        const answer = await pass.answer;
        if (totalSize === 0) totalSize = totalFromContentRange(answer.contentRange);
        // The whole resource in one answer: its length is the size, which later seeks need.
        if (totalSize === 0 && answer.status === 200 && start === 0) totalSize = answer.bytes.length;
        if (aborted()) return;
        if (start === 0 && fragments === null) fragments = parseFragmentIndex(answer.bytes);
        if (start === 0 && init === null) init = initSegment(answer.bytes);
        if (pendingJump !== null) continue;
        if (answer.status === 416) {
          if (totalSize > 0 && start < totalSize) throw new Error("HTTP 416");
          endStream();
          ended = true;
          continue;
        }
        // A jump lands on a fragment boundary; the parser must forget the
        // partial fragment it was in the middle of. The web view's reset
        // also forgets the stream's description and then drops every
        // fragment without a word (no error, nothing buffered), so the
        // description goes in again first.
        if (afterJump) {
          try {
            buffer.abort();
          } catch {
            // Not open (ended): the last append finished the file, so the parser stands at a boundary.
          }
          afterJump = false;
          if (init && start !== 0) await append(buffer, init);
          if (aborted()) return;
          if (pendingJump !== null) continue;
        }
        await append(buffer, answer.bytes);
        if (aborted()) return;
        if (start === 0 && fragments) lengthenToIndex(fragments);
        const ranges = buffer.buffered;
        if (ranges.length > 0) callbacks.onBufferedEnd?.(ranges.end(ranges.length - 1));
        nextByte = start + answer.bytes.length;
        const short = answer.bytes.length < end - start + 1;
        // Ending the stream cuts its length to the buffered end: not while a
        // jump waits, whose target may lie past it.
        if (pendingJump !== null) continue;
        if (answer.status === 200 || (totalSize > 0 && nextByte >= totalSize) || (totalSize === 0 && short)) {
          endStream();
          ended = true;
        }
      } catch (err) {
        if (aborted()) return;
        if (pendingJump !== null) continue;
        throw err;
      } finally {
        if (inFlight === pass) inFlight = null;
      }
    }
  }

  const finished = run().catch((err) => {
    if (!aborted()) callbacks.onError?.(err);
  });

  function snap(byte: number): number {
    let target = Math.max(0, Math.floor(byte));
    if (totalSize > 0) target = Math.min(target, totalSize - 1);
    const fragment = fragments ? fragmentAtByte(fragments, target) : null;
    return fragment ? fragment.start : target;
  }

  return {
    abort() {
      if (aborted()) return;
      whole.abort();
      inFlight?.controller.abort();
      wake?.();
    },
    jumpToByte(byte) {
      if (aborted()) return;
      pendingJump = snap(byte);
      inFlight?.controller.abort();
      wake?.();
    },
    byteForTime(seconds, duration) {
      const fragment = fragments ? fragmentAtTime(fragments, seconds) : null;
      if (fragment) return fragment.start;
      return Math.max(0, Math.floor((seconds / duration) * totalSize));
    },
    getTotalSize: () => totalSize,
    finished,
  };
}

// The part of a media element the seek handling reads.
export interface SeekableElement extends EventTarget {
  readonly currentTime: number;
  readonly duration: number;
  readonly buffered: TimeRanges;
}

/**
 * Makes every seek outside the buffered audio fetch from the matching offset.
 * `knownDuration` gives the search result's duration (0 when it has none).
 * Answers the function that removes the handling.
 */
export function installSeekHandling(element: SeekableElement, loader: RangeLoader, knownDuration: number): () => void {
  const onSeeking = () => {
    const total = loader.getTotalSize();
    const duration = knownDuration > 0 ? knownDuration : element.duration;
    if (total <= 0 || !Number.isFinite(duration) || duration <= 0) return;
    const target = element.currentTime;
    if (isBuffered(element.buffered, target)) return;
    loader.jumpToByte(loader.byteForTime(target, duration));
  };
  element.addEventListener("seeking", onSeeking);
  return () => element.removeEventListener("seeking", onSeeking);
}
