import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeMediaSource, FakeTimeRanges, type FakeSourceBuffer } from "../test/fakeMediaSource";
import { RangeServer, type RangeServerOptions } from "../test/rangeServer";
import { initSegment, parseFragmentIndex } from "./fragmentIndex";
import { RANGE_BYTES, installSeekHandling, startRangeLoader, type RangeLoader } from "./rangeLoader";

const MiB = 1024 * 1024;

function patterned(size: number, from = 0): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (from + i) % 251;
  return bytes;
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function box(type: string, body: Uint8Array): Uint8Array {
  const out = new Uint8Array(8 + body.length);
  new DataView(out.buffer).setUint32(0, out.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(body, 8);
  return out;
}

// A stream head as the media hosts serve it: ftyp, moov, then a version-0 sidx
// listing fragments of `sizes` bytes lasting `seconds` each (timescale 1000).
function streamWithIndex(
  sizes: number[],
  seconds: number,
): { resource: Uint8Array; firstFragment: number; description: Uint8Array } {
  const body = new DataView(new ArrayBuffer(24 + sizes.length * 12));
  body.setUint32(4, 1); // reference id
  body.setUint32(8, 1000); // timescale
  body.setUint16(22, sizes.length);
  sizes.forEach((size, i) => {
    body.setUint32(24 + i * 12, size);
    body.setUint32(28 + i * 12, seconds * 1000);
    body.setUint32(32 + i * 12, 0x90000000);
  });
  const description = concat([box("ftyp", new Uint8Array(8)), box("moov", patterned(40))]);
  const head = concat([description, box("sidx", new Uint8Array(body.buffer))]);
  const fragments = sizes.map((size, i) => patterned(size, i * 7));
  return { resource: concat([head, ...fragments]), firstFragment: head.length, description };
}

interface Run {
  server: RangeServer;
  source: FakeMediaSource;
  loader: RangeLoader;
  buffer: () => FakeSourceBuffer;
  waits: number[];
  errors: unknown[];
  bufferedEnds: number[];
}

function start(resource: Uint8Array, options: RangeServerOptions = {}, playTime?: () => number, bytesPerSecond?: number): Run {
  const server = new RangeServer(resource, options);
  const source = new FakeMediaSource(bytesPerSecond);
  const waits: number[] = [];
  const errors: unknown[] = [];
  const bufferedEnds: number[] = [];
  const loader = startRangeLoader(
    "https://media.example/audio",
    source,
    { onBufferedEnd: (s) => bufferedEnds.push(s), currentTime: playTime, onError: (e) => errors.push(e) },
    { fetch: server.fetch, wait: async (ms) => void waits.push(ms) },
  );
  source.open();
  return { server, source, loader, buffer: () => source.buffers[0]!, waits, errors, bufferedEnds };
}

// Megabytes move through these tests: give a loaded machine time.
const until = (check: () => void) => vi.waitFor(check, { timeout: 10_000 });

const appendedBytes = (run: Run) => concat(run.buffer().appended);

// Deep equality over megabytes is far too slow in the matcher; compare the bytes directly.
function expectSameBytes(actual: Uint8Array, expected: Uint8Array): void {
  expect(actual.length).toBe(expected.length);
  expect(Buffer.compare(Buffer.from(actual), Buffer.from(expected))).toBe(0);
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe("range loader: one pass through the resource", () => {
  const cases: { name: string; size: number; options: RangeServerOptions; ranges: [number, number][] }[] = [
    {
      name: "206 ranges, the last one shortened to the total size",
      size: 5 * MiB + 100,
      options: {},
      ranges: [[0, RANGE_BYTES - 1], [RANGE_BYTES, 2 * RANGE_BYTES - 1], [2 * RANGE_BYTES, 5 * MiB + 99]],
    },
    { name: "a server ignoring Range answers 200 once", size: 3 * MiB, options: { ignoreRange: true }, ranges: [[0, RANGE_BYTES - 1]] },
    {
      name: "unknown total: a short range ends it",
      size: 3 * MiB,
      options: { hideTotal: true },
      ranges: [[0, RANGE_BYTES - 1], [RANGE_BYTES, 2 * RANGE_BYTES - 1]],
    },
    {
      name: "unknown total, size a multiple of the range: 416 ends it",
      size: 2 * RANGE_BYTES,
      options: { hideTotal: true },
      ranges: [[0, RANGE_BYTES - 1], [RANGE_BYTES, 2 * RANGE_BYTES - 1], [2 * RANGE_BYTES, 3 * RANGE_BYTES - 1]],
    },
  ];
  it.each(cases)("$name", async ({ size, options, ranges }) => {
    const resource = patterned(size);
    const run = start(resource, options);
    await until(() => expect(run.source.endCalls).toBe(1));
    expect(run.server.requests.map((r) => [r.start, r.end])).toEqual(ranges);
    expectSameBytes(appendedBytes(run), resource);
    // A whole answer tells the size by itself.
    expect(run.loader.getTotalSize()).toBe(options.hideTotal ? 0 : size);
    expect(run.errors).toEqual([]);
    expect(run.bufferedEnds.length).toBe(run.buffer().appended.length);
    run.loader.abort();
    await run.loader.finished;
  });
});

describe("range loader: failures", () => {
  it("retries a dropped range after 300 ms and carries on where it was", async () => {
    const resource = patterned(3 * MiB);
    const run = start(resource);
    run.server.failures.set(RANGE_BYTES, 1);
    await until(() => expect(run.source.endCalls).toBe(1));
    expect(run.server.requests.map((r) => r.start)).toEqual([0, RANGE_BYTES, RANGE_BYTES]);
    expect(run.waits).toEqual([300]);
    expect(warn).toHaveBeenCalledWith(
      `[MSE] Range ${RANGE_BYTES}-${3 * MiB - 1} falhou (tentativa 1/3):`,
      expect.any(TypeError),
    );
    expectSameBytes(appendedBytes(run), resource);
  });

  it("gives the error after the third failed try of a range, waiting 300 then 600 ms", async () => {
    const run = start(patterned(3 * MiB));
    run.server.failures.set(RANGE_BYTES, 3);
    await run.loader.finished;
    expect(run.waits).toEqual([300, 600]);
    expect(run.errors).toEqual([expect.objectContaining({ message: "connection reset" })]);
    expect(run.source.endCalls).toBe(0);
  });

  it("asks for the first range while the media source opens, and appends once it is open", async () => {
    const resource = patterned(3 * MiB);
    const server = new RangeServer(resource);
    const source = new FakeMediaSource();
    const loader = startRangeLoader("https://media.example/audio", source, {}, { fetch: server.fetch });
    expect(server.requests).toEqual([{ start: 0, end: RANGE_BYTES - 1, aborted: false }]);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(source.buffers).toEqual([]);
    source.open();
    await until(() => expect(source.endCalls).toBe(1));
    expect(server.requests.map((r) => r.start)).toEqual([0, RANGE_BYTES]);
    expectSameBytes(concat(source.buffers[0]!.appended), resource);
    loader.abort();
  });

  it("an abort stops silently: no error, no further request", async () => {
    const run = start(patterned(5 * MiB), { hold: true });
    await until(() => expect(run.server.requests.length).toBe(1));
    run.loader.abort();
    run.server.release();
    await run.loader.finished;
    expect(run.server.requests).toEqual([{ start: 0, end: RANGE_BYTES - 1, aborted: true }]);
    expect(run.errors).toEqual([]);
  });

  it.each([
    { playTime: 40, removed: [0, 30] },
    { playTime: 5, removed: [0, 0.1] },
  ])("a full buffer drops what lies 10 s behind play time $playTime, then appends", async ({ playTime, removed }) => {
    const resource = patterned(3 * MiB);
    const run = start(resource, { hold: true }, () => playTime);
    await until(() => expect(run.server.requests.length).toBe(1));
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));
    run.buffer().quotaFailures = 1;
    run.server.release();
    await until(() => expect(run.source.endCalls).toBe(1));
    expect(run.buffer().removals).toEqual([removed]);
    expectSameBytes(appendedBytes(run), resource);
  });

  it("gives up when the buffer stays full after three appends", async () => {
    const run = start(patterned(3 * MiB), { hold: true }, () => 60);
    await until(() => expect(run.server.requests.length).toBe(1));
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));
    run.buffer().quotaFailures = 3;
    run.server.release();
    await run.loader.finished;
    expect(run.buffer().removals.length).toBe(2);
    expect(run.errors).toEqual([expect.objectContaining({ name: "QuotaExceededError" })]);
  });
});

// A media element double: its buffered ranges are the source buffer's.
class ElementDouble extends EventTarget {
  currentTime = 0;
  constructor(private readonly run: Run, public duration = NaN) {
    super();
  }
  get buffered() {
    return this.run.buffer()?.buffered ?? new FakeTimeRanges([]);
  }
  seek(seconds: number) {
    this.currentTime = seconds;
    this.dispatchEvent(new Event("seeking"));
  }
}

describe("range loader: seeking", () => {
  const fragmentSize = 1.5 * MiB;
  // Ten seconds per fragment, so the fake buffer's time matches the index.
  const rate = fragmentSize / 10;

  it("reads the fragments from the stream's segment index, and its description", () => {
    const { resource, firstFragment, description } = streamWithIndex([100, 200, 300], 10);
    expect(initSegment(resource.subarray(0, 200))).toEqual(description);
    // Cut inside the moov, or a head without one: nothing to give again after a reset.
    expect(initSegment(resource.subarray(0, description.length - 1))).toBeNull();
    expect(initSegment(concat([box("ftyp", new Uint8Array(8)), box("moof", new Uint8Array(8))]))).toBeNull();
    expect(parseFragmentIndex(resource.subarray(0, 200))).toEqual([
      { start: firstFragment, end: firstFragment + 100, time: 0, duration: 10 },
      { start: firstFragment + 100, end: firstFragment + 300, time: 10, duration: 10 },
      { start: firstFragment + 300, end: firstFragment + 600, time: 20, duration: 10 },
    ]);
    // A head cut inside the index, or without one, gives nothing.
    expect(parseFragmentIndex(resource.subarray(0, description.length + 20))).toBeNull();
    expect(parseFragmentIndex(box("mdat", new Uint8Array(64)))).toBeNull();
  });

  // What the web view reports before the index is read: nothing yet, an
  // endless stream (seekable only as far as buffered), or a shorter length.
  it.each([
    [NaN, 40],
    [Infinity, 40],
    [12, 40],
    [50, 50],
  ])("a stream whose length reads %s before the index is given %s", async (before, after) => {
    const { resource } = streamWithIndex([fragmentSize, fragmentSize, fragmentSize, fragmentSize], 10);
    const run = start(resource, { hold: true }, undefined, rate);
    await until(() => expect(run.server.requests.length).toBe(1));
    run.source.duration = before;
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));
    expect(run.source.duration).toBe(after);
    run.loader.abort();
  });

  it("a seek inside the buffered audio fetches nothing; one outside jumps to the start of its fragment", async () => {
    const { resource, firstFragment, description } = streamWithIndex([fragmentSize, fragmentSize, fragmentSize, fragmentSize], 10);
    const run = start(resource, { hold: true }, undefined, rate);
    const element = new ElementDouble(run);
    installSeekHandling(element, run.loader, 40);
    await until(() => expect(run.server.requests.length).toBe(1));
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));

    // The index told the stream's length before its audio arrived, so the element can seek there.
    expect(run.source.duration).toBe(40);
    element.seek(5);
    expect(run.server.requests[1]!.aborted).toBe(false);

    element.seek(35);
    await until(() => expect(run.server.requests.length).toBe(3));
    const third = firstFragment + 3 * fragmentSize;
    expect(run.server.requests[1]!.aborted).toBe(true);
    expect(run.server.requests[2]!.start).toBe(third);
    run.buffer().nextStart = 30;
    run.server.release();
    await until(() => expect(run.source.endCalls).toBe(1));
    // The parser was reset and given the stream's description again before
    // the fragment went in (a reset buffer drops fragments without it), and
    // the bytes are the fragment's own.
    expect(run.buffer().aborts).toBe(1);
    expectSameBytes(run.buffer().appended[1]!, description);
    expectSameBytes(concat(run.buffer().appended.slice(2)), resource.subarray(third));
    expect(run.buffer().ranges[1]).toEqual([30, 40]);
  });

  it("without an index the jump is proportional to the duration", async () => {
    const resource = patterned(6 * MiB);
    const run = start(resource, { hold: true }, undefined, rate);
    const element = new ElementDouble(run, 60);
    installSeekHandling(element, run.loader, 0);
    await until(() => expect(run.server.requests.length).toBe(1));
    element.seek(50); // total not known yet: nothing to aim at
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));
    expect(run.server.requests[1]!.start).toBe(RANGE_BYTES);
    element.seek(45);
    await until(() => expect(run.server.requests.length).toBe(3));
    expect(run.server.requests[2]!.start).toBe(Math.floor((45 / 60) * 6 * MiB));
    run.loader.abort();
    run.server.release();
    await run.loader.finished;
  });

  // Two fragments of ten seconds, played by an element whose seeks the loader follows.
  function twoFragments(options: RangeServerOptions = {}) {
    const { resource, firstFragment } = streamWithIndex([fragmentSize, fragmentSize], 10);
    const run = start(resource, options, undefined, rate);
    const element = new ElementDouble(run);
    installSeekHandling(element, run.loader, 20);
    return { run, element, firstFragment };
  }

  it("after the end, a seek back into dropped audio fetches it again", async () => {
    const { run, element, firstFragment } = twoFragments();
    await until(() => expect(run.source.endCalls).toBe(1));
    const requests = run.server.requests.length;
    run.buffer().ranges = [[12, 20]];
    element.seek(3);
    await until(() => expect(run.source.endCalls).toBe(2));
    expect(run.server.requests[requests]!.start).toBe(firstFragment);
    const [from, to] = run.buffer().ranges.at(-1)!;
    expect(from).toBe(0);
    expect(to).toBeCloseTo(20);
    run.loader.abort();
    await run.loader.finished;
  });

  it("a jump that comes while the last range goes in does not end the stream", async () => {
    const { run, element, firstFragment } = twoFragments({ hold: true });
    await until(() => expect(run.server.requests.length).toBe(1));
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(2));
    // The last range is appended; the member seeks back into dropped audio meanwhile.
    run.buffer().onAppend = () => {
      run.buffer().onAppend = undefined;
      run.buffer().ranges = [[12, 13]];
      element.seek(3);
    };
    run.server.release();
    await until(() => expect(run.server.requests.length).toBe(3));
    expect(run.server.requests[2]!.start).toBe(firstFragment);
    expect(run.source.endCalls).toBe(0);
    run.server.hold = false;
    run.server.release();
    await until(() => expect(run.source.endCalls).toBe(1));
    run.loader.abort();
    await run.loader.finished;
  });
});
