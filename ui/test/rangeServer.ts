// A fetch double serving one resource the way a media host does: 206 with
// content-range for a Range request, or, when told, the whole resource with
// 200 as a server that ignores Range. Requests can be held open, dropped once,
// and aborted through their signal like real ones.

export interface RangeServerOptions {
  /** Answer 200 with the whole resource, ignoring Range. */
  ignoreRange?: boolean;
  /** Leave the total out of content-range ("bytes s-e/*"), and answer 416 past the end. */
  hideTotal?: boolean;
  /** Hold requests from the very first one on (see `hold`). */
  hold?: boolean;
}

export interface RangeRequest {
  start: number;
  end: number;
  aborted: boolean;
}

export class RangeServer {
  requests: RangeRequest[] = [];
  /** Range starts that fail (network error) the given number of times. */
  failures = new Map<number, number>();
  /** When set, requests wait until `release()` is called. */
  hold = false;
  private waiting: (() => void)[] = [];

  constructor(readonly resource: Uint8Array, readonly options: RangeServerOptions = {}) {
    this.hold = options.hold ?? false;
  }

  release(): void {
    const waiting = this.waiting;
    this.waiting = [];
    for (const go of waiting) go();
  }

  fetch = async (_url: string, init: RequestInit): Promise<Response> => {
    const headers = init.headers as Record<string, string>;
    const match = /^bytes=(\d+)-(\d+)$/.exec(headers.Range ?? "");
    const start = match ? Number(match[1]) : 0;
    const end = match ? Number(match[2]) : this.resource.length - 1;
    const request: RangeRequest = { start, end, aborted: false };
    this.requests.push(request);
    const signal = init.signal;
    await new Promise<void>((resolve, reject) => {
      const onAbort = () => {
        request.aborted = true;
        reject(new DOMException("aborted", "AbortError"));
      };
      if (signal?.aborted) return onAbort();
      signal?.addEventListener("abort", onAbort, { once: true });
      const go = () => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      };
      if (this.hold) this.waiting.push(go);
      else queueMicrotask(go);
    });
    const failuresLeft = this.failures.get(start) ?? 0;
    if (failuresLeft > 0) {
      this.failures.set(start, failuresLeft - 1);
      throw new TypeError("connection reset");
    }
    const total = this.resource.length;
    if (this.options.ignoreRange || !match) {
      return new Response(this.resource.slice(), { status: 200, headers: { "content-length": String(total) } });
    }
    if (start >= total) {
      return new Response(null, { status: 416, headers: { "content-range": `bytes */${this.options.hideTotal ? "*" : total}` } });
    }
    const last = Math.min(end, total - 1);
    const body = this.resource.slice(start, last + 1);
    const size = this.options.hideTotal ? "*" : String(total);
    return new Response(body, { status: 206, headers: { "content-range": `bytes ${start}-${last}/${size}` } });
  };
}
