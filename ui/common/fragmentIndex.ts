// The segment index ("sidx" box) at the head of a fragmented MP4 stream.
// A source buffer can only start parsing at the beginning of a fragment, so a
// jump far ahead must land on one: the index lists every fragment's byte span
// and time span, which lets a time or a byte offset be moved to the start of
// the fragment that holds it.

export interface Fragment {
  /** First byte of the fragment in the resource. */
  start: number;
  /** One past its last byte. */
  end: number;
  /** Presentation time of its first sample, in seconds. */
  time: number;
  /** Its length in seconds. */
  duration: number;
}

function readUint64(view: DataView, at: number): number {
  return view.getUint32(at) * 2 ** 32 + view.getUint32(at + 4);
}

// The fragments listed by one sidx box whose body starts at `at`; `after` is
// the resource offset of the first byte after the box.
function readSidx(view: DataView, at: number, boxEnd: number, after: number): Fragment[] | null {
  if (at + 12 > boxEnd) return null;
  const version = view.getUint8(at);
  const timescale = view.getUint32(at + 8);
  let p = at + 12;
  let earliest: number;
  let firstOffset: number;
  if (version === 0) {
    if (p + 8 > boxEnd) return null;
    earliest = view.getUint32(p);
    firstOffset = view.getUint32(p + 4);
    p += 8;
  } else {
    if (p + 16 > boxEnd) return null;
    earliest = readUint64(view, p);
    firstOffset = readUint64(view, p + 8);
    p += 16;
  }
  if (p + 4 > boxEnd || timescale === 0) return null;
  const count = view.getUint16(p + 2);
  p += 4;
  if (p + count * 12 > boxEnd) return null;
  const fragments: Fragment[] = [];
  let byte = after + firstOffset;
  let ticks = earliest;
  for (let i = 0; i < count; i++, p += 12) {
    const size = view.getUint32(p) & 0x7fffffff;
    const span = view.getUint32(p + 4);
    fragments.push({ start: byte, end: byte + size, time: ticks / timescale, duration: span / timescale });
    byte += size;
    ticks += span;
  }
  return fragments.length > 0 ? fragments : null;
}

interface TopBox {
  type: string;
  bodyAt: number;
  /** One past its last byte (may lie beyond the bytes given). */
  end: number;
}

// The top-level boxes of a stream's first bytes, in order; stops at a header
// cut short or at a size no box can have.
function* topLevelBoxes(head: Uint8Array): Generator<TopBox> {
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  let at = 0;
  while (at + 8 <= head.length) {
    let size = view.getUint32(at);
    const type = String.fromCharCode(head[at + 4]!, head[at + 5]!, head[at + 6]!, head[at + 7]!);
    let bodyAt = at + 8;
    if (size === 1) {
      if (at + 16 > head.length) return;
      size = readUint64(view, at + 8);
      bodyAt = at + 16;
    } else if (size === 0) {
      size = head.length - at;
    }
    if (size < bodyAt - at) return;
    yield { type, bodyAt, end: at + size };
    at += size;
  }
}

// Boxes that belong to the media, not to the stream's description.
const MEDIA_BOXES = new Set(["sidx", "styp", "moof", "mdat", "emsg"]);

/**
 * The fragments of the stream whose first bytes (from offset 0) are given,
 * or null when those bytes hold no complete segment index.
 */
export function parseFragmentIndex(head: Uint8Array): Fragment[] | null {
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  for (const box of topLevelBoxes(head)) {
    if (box.type === "sidx") return box.end <= head.length ? readSidx(view, box.bodyAt, box.end, box.end) : null;
    // Media data before any index: the stream has none at its head.
    if (box.type === "mdat" || box.type === "moof") return null;
  }
  return null;
}

/**
 * A copy of the stream's initialization segment (its ftyp and moov, and
 * whatever lies between them) from its first bytes, or null when those bytes
 * do not hold a complete moov. A source buffer that has been reset needs it
 * again before any fragment.
 */
export function initSegment(head: Uint8Array): Uint8Array<ArrayBuffer> | null {
  let moov = false;
  let end = 0;
  for (const box of topLevelBoxes(head)) {
    if (MEDIA_BOXES.has(box.type)) break;
    if (box.end > head.length) return null;
    if (box.type === "moov") moov = true;
    end = box.end;
  }
  return moov ? head.slice(0, end) : null;
}

/** The fragment holding byte `byte`, or null outside the listed fragments. */
export function fragmentAtByte(fragments: readonly Fragment[], byte: number): Fragment | null {
  return fragments.find((f) => byte >= f.start && byte < f.end) ?? null;
}

/** The fragment playing at `seconds` (the last one for a time past the end). */
export function fragmentAtTime(fragments: readonly Fragment[], seconds: number): Fragment | null {
  if (fragments.length === 0) return null;
  const found = fragments.find((f) => seconds < f.time + f.duration);
  return found ?? fragments[fragments.length - 1]!;
}
