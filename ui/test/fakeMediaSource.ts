// Media Source Extensions stand-ins for tests (the test page has none). The
// source buffer turns appended bytes into buffered time at a fixed rate:
// each append extends the range it continues, and after abort() the next
// append opens a new range at `nextStart`, which a test sets to the time its
// jump lands on.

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
  /** Where the next append lands after an abort (seconds). */
  nextStart = 0;
  private continues = true;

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
    const seconds = bytes.length / this.bytesPerSecond;
    const last = this.ranges[this.ranges.length - 1];
    if (this.continues && last) last[1] += seconds;
    else this.ranges.push([this.nextStart, this.nextStart + seconds]);
    this.continues = true;
    this.finishLater();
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
