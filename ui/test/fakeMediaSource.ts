// Media Source Extensions stand-ins for tests (the test page has none). The
// source buffer turns appended bytes into buffered time at a fixed rate:
// each append extends the range it continues, and after abort() the next
// append opens a new range at `nextStart`, which a test sets to the time its
// jump lands on. Leading ftyp and moov boxes are the stream's description and
// carry no time. Like the web view's, abort() forgets the description: media
// appended after it, before a moov comes again, is dropped without an error.

// Bytes taken by the ftyp/moov boxes at the start of `bytes`, and whether a moov is among them.
function leadingDescription(bytes: Uint8Array): { length: number; moov: boolean } {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  let moov = false;
  while (at + 8 <= bytes.length) {
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    const size = view.getUint32(at);
    if ((type !== "ftyp" && type !== "moov") || size < 8 || at + size > bytes.length) break;
    if (type === "moov") moov = true;
    at += size;
  }
  return { length: at, moov };
}

export class FakeTimeRanges implements TimeRanges {
  constructor(private readonly ranges: [number, number][]) {}
  get length() {
    return this.ranges.length;
  }
  start(i: number) {
    return this.ranges[i]![0];
  }
  end(i: number) {
    return this.ranges[i]![1];
  }
}

export class FakeSourceBuffer extends EventTarget {
  updating = false;
  ranges: [number, number][] = [];
  appended: Uint8Array[] = [];
  removals: [number, number][] = [];
  aborts = 0;
  /** Appends refused as full before the next one is taken. */
  quotaFailures = 0;
  /** Called as an append starts, while the buffer is updating. */
  onAppend?: () => void;
  /** Where the next append lands after an abort (seconds). */
  nextStart = 0;
  private continues = true;
  private knowsDescription = true;

  constructor(readonly type: string, readonly bytesPerSecond: number, private readonly owner: FakeMediaSource) {
    super();
  }

  get buffered(): TimeRanges {
    return new FakeTimeRanges(this.ranges.map((r) => [...r] as [number, number]));
  }

  appendBuffer(data: BufferSource): void {
    if (this.updating) throw new DOMException("busy", "InvalidStateError");
    if (this.quotaFailures > 0) {
      this.quotaFailures--;
      throw new DOMException("full", "QuotaExceededError");
    }
    // Appending to an ended stream reopens it, as the real one does.
    if (this.owner.readyState === "ended") this.owner.readyState = "open";
    const view = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const bytes = view.slice();
    this.appended.push(bytes);
    const description = leadingDescription(bytes);
    if (description.moov) this.knowsDescription = true;
    const seconds = (bytes.length - description.length) / this.bytesPerSecond;
    if (seconds > 0 && this.knowsDescription) {
      const last = this.ranges[this.ranges.length - 1];
      if (this.continues && last) last[1] += seconds;
      else this.ranges.push([this.nextStart, this.nextStart + seconds]);
      this.continues = true;
    }
    this.finishLater();
    this.onAppend?.();
  }

  remove(start: number, end: number): void {
    this.removals.push([start, end]);
    this.ranges = this.ranges
      .map(([s, e]): [number, number] => [Math.max(s, end), e])
      .filter(([s, e]) => e > s || s < start);
    this.finishLater();
  }

  abort(): void {
    this.aborts++;
    this.continues = false;
    this.knowsDescription = false;
  }

  private finishLater() {
    this.updating = true;
    setTimeout(() => {
      this.updating = false;
      this.dispatchEvent(new Event("updateend"));
    }, 0);
  }
}

export class FakeMediaSource extends EventTarget {
  readyState: "closed" | "open" | "ended" = "closed";
  duration = NaN;
  buffers: FakeSourceBuffer[] = [];
  endCalls = 0;

  constructor(readonly bytesPerSecond = 16_000) {
    super();
  }

  open(): void {
    this.readyState = "open";
    this.dispatchEvent(new Event("sourceopen"));
  }

  addSourceBuffer(type: string): FakeSourceBuffer {
    const buffer = new FakeSourceBuffer(type, this.bytesPerSecond, this);
    this.buffers.push(buffer);
    return buffer;
  }

  endOfStream(): void {
    if (this.readyState !== "open") throw new DOMException("not open", "InvalidStateError");
    this.endCalls++;
    this.readyState = "ended";
  }
}
