// A fetch-compatible function over the host's HTTP service. The backend
// client and the streaming preview use it like the web's fetch; the request
// itself leaves the application through the host, which only reaches the
// allowed addresses.
import { invoke } from "./core";

/** Statuses whose responses never carry a body. */
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
const CANCELLED = "Request cancelled";
const STANDARD_METHODS = ["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"];

interface SendResult {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
  /** The whole body, when it was all in by the time the head was answered. */
  body?: Uint8Array;
}

export interface HostFetchInit extends RequestInit {
  /** Redirects followed at most (0: the redirect itself is the answer). */
  maxRedirections?: number;
  /** Connection timeout in milliseconds. */
  connectTimeout?: number;
}

function cancelledError(): Error {
  return new Error(CANCELLED);
}

// Methods are upper-cased the way fetch does it: only the standard ones.
function normaliseMethod(method: string | undefined): string {
  const m = method ?? "GET";
  const upper = m.toUpperCase();
  return STANDARD_METHODS.includes(upper) ? upper : m;
}

// The bytes of a request body and the content type fetch would give it.
async function encodeBody(body: BodyInit): Promise<{ bytes: Uint8Array; type: string | null }> {
  if (typeof body === "string") return { bytes: new TextEncoder().encode(body), type: "text/plain;charset=UTF-8" };
  if (body instanceof URLSearchParams) {
    return {
      bytes: new TextEncoder().encode(body.toString()),
      type: "application/x-www-form-urlencoded;charset=UTF-8",
    };
  }
  if (body instanceof ArrayBuffer) return { bytes: new Uint8Array(body.slice(0)), type: null };
  if (ArrayBuffer.isView(body)) {
    return { bytes: new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength)), type: null };
  }
  if (typeof Blob !== "undefined" && body instanceof Blob) {
    return { bytes: new Uint8Array(await blobBytes(body)), type: body.type || null };
  }
  // FormData, streams: let the platform serialise them.
  const serialised = new Response(body);
  return { bytes: new Uint8Array(await serialised.arrayBuffer()), type: serialised.headers.get("content-type") };
}

// The caller's headers as name-value pairs, names as written: going
// through a Headers object would lower-case them and, in some engines, drop
// names such as Range.
function headerPairs(init: HeadersInit | undefined): [string, string][] {
  if (!init) return [];
  if (typeof Headers !== "undefined" && init instanceof Headers) return [...init.entries()];
  if (Array.isArray(init)) return init.map((pair) => [String(pair[0]), String(pair[1])]);
  if (typeof (init as Headers).forEach === "function" && typeof (init as Headers).entries === "function") {
    return [...(init as Headers).entries()];
  }
  return Object.entries(init as Record<string, string>).map(([name, value]) => [name, String(value)]);
}

// Older engines lack Blob.arrayBuffer().
function blobBytes(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error ?? new Error("could not read the request body"));
    reader.readAsArrayBuffer(blob);
  });
}

// The value of a header among name-value pairs, names compared as HTTP does.
function headerValue(pairs: [string, string][], name: string): string | undefined {
  return pairs.find(([n]) => n.toLowerCase() === name)?.[1];
}

// The web's fetch asks for compressed answers and hands over the decoded
// body; so does this one, for gzip. Left to the caller when it names its own
// codings, and for ranges, which are cut from the stored (unencoded) body.
function wantsGzip(headers: [string, string][]): boolean {
  if (typeof DecompressionStream === "undefined") return false;
  return headerValue(headers, "accept-encoding") === undefined && headerValue(headers, "range") === undefined;
}

function isGzip(headers: [string, string][]): boolean {
  const value = headerValue(headers, "content-encoding")?.trim().toLowerCase();
  return value === "gzip" || value === "x-gzip";
}

function buildHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
    } catch {
      // A name or value the platform refuses is left out rather than failing the response.
    }
  }
  return headers;
}

function buildResponse(sent: SendResult, body: ReadableStream<Uint8Array> | null, requestedUrl: string): Response {
  const constructible = sent.status >= 200 && sent.status <= 599;
  let init: ResponseInit = { status: constructible ? sent.status : 200, statusText: sent.statusText, headers: buildHeaders(sent.headers) };
  let response: Response;
  try {
    response = new Response(body, init);
  } catch {
    // A reason phrase the platform refuses.
    init = { ...init, statusText: "" };
    response = new Response(body, init);
  }
  if (!constructible) {
    Object.defineProperty(response, "status", { value: sent.status });
    Object.defineProperty(response, "ok", { value: false });
  }
  Object.defineProperty(response, "url", { value: sent.url });
  Object.defineProperty(response, "redirected", { value: sent.url !== requestedUrl });
  return response;
}

export async function hostFetch(input: RequestInfo | URL, init: HostFetchInit = {}): Promise<Response> {
  const request = typeof Request !== "undefined" && input instanceof Request ? input : null;
  const url = request ? request.url : input instanceof URL ? input.href : String(input);
  const method = normaliseMethod(init.method ?? request?.method);
  const signal = init.signal ?? request?.signal ?? null;
  if (signal?.aborted) throw cancelledError();

  const headers = headerPairs(init.headers ?? request?.headers);
  let data: Uint8Array | null = null;
  if (init.body !== undefined && init.body !== null) {
    const encoded = await encodeBody(init.body);
    data = encoded.bytes;
    if (encoded.type && headerValue(headers, "content-type") === undefined) headers.push(["Content-Type", encoded.type]);
  } else if (init.body === undefined && request && request.body !== null) {
    data = new Uint8Array(await request.clone().arrayBuffer());
  }
  if (signal?.aborted) throw cancelledError();
  const gzipAsked = wantsGzip(headers);
  if (gzipAsked) headers.push(["Accept-Encoding", "gzip"]);

  // Every step races the caller's abort signal, so an abort answers at once
  // while the host is told to stop. One listener serves the whole call; the
  // body stream takes it over once the head is in.
  let requestId: number | null = null;
  let abortBody: (() => void) | null = null;
  let rejectHead: (err: Error) => void = () => {};
  const aborted = new Promise<never>((_, reject) => {
    rejectHead = reject;
  });
  aborted.catch(() => {});
  const onAbort = () => {
    if (abortBody) return abortBody();
    if (requestId !== null) void invoke("http.cancel", { rid: requestId }).catch(() => {});
    rejectHead(cancelledError());
  };
  signal?.addEventListener("abort", onAbort);
  const detach = () => signal?.removeEventListener("abort", onAbort);
  const race = <T>(step: Promise<T>): Promise<T> => {
    step.catch(() => {});
    return signal ? Promise.race([step, aborted]) : step;
  };

  const clientConfig: Record<string, unknown> = {
    method,
    url,
    headers,
    data,
  };
  if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
  if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;

  let sent: SendResult;
  try {
    if (!signal) {
      // Nothing can cancel it before its head: sent in the same call, and a
      // small answer's body comes with the head, one round trip in all.
      sent = await invoke<SendResult>("http.fetch", { clientConfig, send: true, wholeBody: true });
    } else {
      sent = await sendCancellable();
    }
  } catch (err) {
    detach();
    throw err;
  }

  async function sendCancellable(): Promise<SendResult> {
    const fetching = invoke<number>("http.fetch", { clientConfig });
    // An abort before the id is known still reaches the host once it is.
    fetching.then((rid) => {
      if (signal?.aborted) void invoke("http.cancel", { rid }).catch(() => {});
    }, () => {});
    requestId = await race(fetching);
    // A small answer's body comes with its head: one round trip, not two.
    const sending = invoke<SendResult>("http.send", { rid: requestId, wholeBody: true });
    sending.then((res) => {
      if (signal?.aborted) void invoke("http.cancel_body", { rid: res.rid }).catch(() => {});
    }, () => {});
    const answer = await race(sending);
    if (signal?.aborted) throw cancelledError();  // aborted while the answer was on its way
    return answer;
  }

  if (NULL_BODY_STATUSES.has(sent.status) || method === "HEAD") {
    detach();
    void invoke("http.cancel_body", { rid: sent.rid }).catch(() => {});
    return buildResponse(sent, null, url);
  }

  const rid = sent.rid;
  let whole = sent.body;
  let done = false;
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      abortBody = () => {
        if (done) return;
        done = true;
        detach();
        void invoke("http.cancel_body", { rid }).catch(() => {});
        controller.error(cancelledError());
      };
    },
    async pull(controller) {
      if (whole) {
        if (whole.length > 0) controller.enqueue(whole);
        whole = undefined;
        done = true;
        detach();
        controller.close();
        return;
      }
      // The host answers with the next piece followed by a flag byte:
      // 1 = the body ends with this piece (which may be empty), 0 = more
      // may follow.
      for (;;) {
        if (done) return;
        let chunk: Uint8Array;
        try {
          chunk = await invoke<Uint8Array>("http.read_body", { rid });
        } catch (err) {
          if (done) return;
          done = true;
          detach();
          throw err;
        }
        if (done) return;
        const ended = chunk.length === 0 || chunk[chunk.length - 1] === 1;
        if (chunk.length > 1) controller.enqueue(chunk.subarray(0, chunk.length - 1));
        if (ended) {
          done = true;
          detach();
          controller.close();
          return;
        }
        if (chunk.length > 1) return;
      }
    },
    cancel() {
      if (done) return;
      done = true;
      detach();
      void invoke("http.cancel_body", { rid }).catch(() => {});
    },
  });
  // The bytes crossing into the page stay compressed; they are decoded here.
  const decoded = gzipAsked && isGzip(sent.headers)
    ? body.pipeThrough(new DecompressionStream("gzip") as unknown as ReadableWritablePair<Uint8Array, Uint8Array>)
    : body;
  return buildResponse(sent, decoded, url);
}

/**
 * A response's whole body as bytes, read piece by piece. The engine's own
 * `arrayBuffer()` over a body made of pieces in the page costs far more for a
 * large body (a 2 MiB range: ~15 ms more); a body that came in one piece is
 * handed over as it is, without a copy.
 */
export async function responseBytes(response: Response): Promise<Uint8Array<ArrayBuffer>> {
  if (!response.body) return new Uint8Array(0);
  const reader = response.body.getReader();
  // Bodies are never over shared memory: a fetch body's pieces are plain bytes.
  const pieces: Uint8Array<ArrayBuffer>[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pieces.push(value as Uint8Array<ArrayBuffer>);
    total += value.length;
  }
  if (pieces.length === 1) return pieces[0]!;
  const out = new Uint8Array(total);
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}
