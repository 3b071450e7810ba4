import { gzipSync } from "node:zlib";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./core", () => ({ invoke: vi.fn() }));

import { invoke } from "./core";
import { hostFetch, responseBytes } from "./http";

const invokeMock = vi.mocked(invoke);

interface FakeResponse {
  status: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][];
  /** Pieces of the body; each read_body answers the next one. */
  pieces?: (string | Uint8Array)[];
  /** The last piece carries the end flag (the host had the whole body). */
  lastEnds?: boolean;
  /** The whole body, handed over with the head. */
  whole?: Uint8Array;
}

function piece(data: string | Uint8Array, last = false): Uint8Array {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data) : data;
  const out = new Uint8Array(bytes.length + 1);
  out.set(bytes);
  out[bytes.length] = last ? 1 : 0; // 1: the body ends here, 0: more may follow
  return out;
}

// A scripted host: fetch gives id 1, send answers with the response (id 2),
// read_body walks through the pieces and then answers the end flag.
function fakeHost(res: FakeResponse, hooks: { send?: () => Promise<void>; read?: (n: number) => Promise<void> } = {}) {
  let reads = 0;
  let url = "";
  const head = () => ({
    status: res.status,
    statusText: res.statusText ?? "OK",
    url: res.url ?? url,
    headers: res.headers ?? [],
    rid: 2,
    ...(res.whole ? { body: res.whole } : {}),
  });
  invokeMock.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    url = (args as { clientConfig?: { url: string } } | undefined)?.clientConfig?.url ?? url;
    switch (cmd) {
      case "http.fetch":
        // Sent in the same call unless the caller may cancel before the head.
        if (!(args as { send?: boolean }).send) return 1;
        await hooks.send?.();
        return head();
      case "http.send":
        await hooks.send?.();
        return head();

      case "http.read_body": {
        const n = reads++;
        await hooks.read?.(n);
        const p = res.pieces ?? [];
        return n < p.length ? piece(p[n]!, res.lastEnds === true && n === p.length - 1) : new Uint8Array([1]);
      }
      default:
        return null;
    }
  });
}

function calls(cmd: string): Record<string, unknown>[] {
  return invokeMock.mock.calls.filter((c) => c[0] === cmd).map((c) => (c[1] ?? {}) as Record<string, unknown>);
}

function contentType(headers: [string, string][]): string | null {
  return headers.find(([name]) => name.toLowerCase() === "content-type")?.[1] ?? null;
}

function sentConfig(): { method: string; url: string; headers: [string, string][]; data: Uint8Array | null } {
  return calls("http.fetch")[0]!.clientConfig as never;
}

beforeEach(() => {
  invokeMock.mockReset();
});

describe("hostFetch", () => {
  it("gives status, headers and the final URL, and passes the request through", async () => {
    fakeHost({
      status: 206,
      statusText: "Partial Content",
      url: "https://r1.googlevideo.com/final",
      headers: [
        ["content-range", "bytes 0-4/10"],
        ["x-multi", "a"],
      ],
      pieces: ["hello"],
    });
    const res = await hostFetch("https://r1.googlevideo.com/start", {
      method: "get",
      headers: { Range: "bytes=0-4", Authorization: "Bearer t", apikey: "k" },
    });
    expect(res.status).toBe(206);
    expect(res.statusText).toBe("Partial Content");
    expect(res.ok).toBe(true);
    expect(res.url).toBe("https://r1.googlevideo.com/final");
    expect(res.redirected).toBe(true);
    expect(res.headers.get("Content-Range")).toBe("bytes 0-4/10");
    expect(await res.text()).toBe("hello");

    const cfg = sentConfig();
    expect(cfg.method).toBe("GET");
    expect(cfg.url).toBe("https://r1.googlevideo.com/start");
    expect(cfg.data).toBeNull();
    expect(cfg.headers).toEqual([
      ["Range", "bytes=0-4"],
      ["Authorization", "Bearer t"],
      ["apikey", "k"],
    ]);
    // Nothing can cancel it before the head: sent in the one call.
    expect(calls("http.fetch")[0]).toMatchObject({ send: true, wholeBody: true });
    expect(calls("http.send")).toEqual([]);
    expect(calls("http.read_body").every((a) => a.rid === 2)).toBe(true);

    // With a signal the request keeps an id to cancel before its head.
    invokeMock.mockClear();
    await (await hostFetch("https://r1.googlevideo.com/start", { signal: new AbortController().signal })).text();
    expect(calls("http.fetch")[0]).not.toHaveProperty("send");
    expect(calls("http.send")).toEqual([{ rid: 1, wholeBody: true }]);
  });

  it.each([
    ["string", '{"a":1}', '{"a":1}', "text/plain;charset=UTF-8"],
    ["Uint8Array", new TextEncoder().encode("raw"), "raw", null],
    ["ArrayBuffer", new TextEncoder().encode("buf").buffer, "buf", null],
    ["Blob", new Blob(["blob"], { type: "application/x-thing" }), "blob", "application/x-thing"],
    ["URLSearchParams", new URLSearchParams({ a: "1 2", b: "ç" }), "a=1+2&b=%C3%A7", "application/x-www-form-urlencoded;charset=UTF-8"],
  ] as const)("sends a %s body as bytes with fetch's content type", async (_kind, body, text, type) => {
    fakeHost({ status: 200, pieces: [] });
    await hostFetch("http://127.0.0.1:54321/rest/v1/x", { method: "POST", body: body as BodyInit });
    const cfg = sentConfig();
    expect(cfg.method).toBe("POST");
    expect(Object.prototype.toString.call(cfg.data)).toBe("[object Uint8Array]");
    expect(new TextDecoder().decode(cfg.data!)).toBe(text);
    expect(contentType(cfg.headers)).toBe(type);
  });

  it("keeps a content type the caller set, and reads a Request's own fields", async () => {
    fakeHost({ status: 200, pieces: [] });
    await hostFetch("http://127.0.0.1:54321/rpc/f", {
      method: "POST",
      body: "{}",
      headers: { "Content-Type": "application/json" },
    });
    expect(sentConfig().headers).toEqual([
      ["Content-Type", "application/json"],
      ["Accept-Encoding", "gzip"],
    ]);

    invokeMock.mockClear();
    const request = new Request("http://127.0.0.1:54321/rest/v1/songs", {
      method: "PATCH",
      body: "patch-body",
      headers: { Prefer: "return=representation" },
    });
    await hostFetch(request);
    const cfg = sentConfig();
    expect(cfg.method).toBe("PATCH");
    expect(cfg.url).toBe("http://127.0.0.1:54321/rest/v1/songs");
    expect(new TextDecoder().decode(cfg.data!)).toBe("patch-body");
    expect(cfg.headers).toContainEqual(["prefer", "return=representation"]);
  });

  it("streams the body piece by piece as the host hands it over", async () => {
    fakeHost({ status: 200, pieces: ["ab", "cde", "f"] });
    const res = await hostFetch(new URL("https://x.supabase.co/data"));
    const reader = res.body!.getReader();
    const seen: string[] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      seen.push(new TextDecoder().decode(value));
    }
    expect(seen).toEqual(["ab", "cde", "f"]);
    expect(calls("http.read_body")).toHaveLength(4);
  });

  it("takes the data of a piece that ends the body, without asking for more", async () => {
    fakeHost({ status: 206, pieces: ["ab", "cde"], lastEnds: true });
    const res = await hostFetch("https://x.supabase.co/range");
    expect(await res.text()).toBe("abcde");
    expect(calls("http.read_body")).toHaveLength(2);

    fakeHost({ status: 200, pieces: ["whole"], lastEnds: true });
    expect(new TextDecoder().decode(await (await hostFetch("https://x.supabase.co/one")).arrayBuffer())).toBe("whole");
  });

  it("takes a body that came with its head without reading more, decoded when compressed", async () => {
    const text = JSON.stringify(Array.from({ length: 50 }, (_, i) => ({ id: i, title: `Canção ${i}` })));
    for (const [whole, headers] of [
      [new TextEncoder().encode(text), []],
      [new Uint8Array(gzipSync(text)), [["Content-Encoding", "gzip"]]],
    ] as [Uint8Array, [string, string][]][]) {
      invokeMock.mockClear();
      fakeHost({ status: 200, headers, whole });
      const res = await hostFetch("https://x.supabase.co/rest/v1/songs");
      expect(await res.json()).toEqual(JSON.parse(text));
      expect(calls("http.read_body")).toHaveLength(0);
    }
  });

  it("gives an empty body on 200 without data, and no body on 101/103/204/205/304", async () => {
    fakeHost({ status: 200, pieces: [] });
    const empty = await hostFetch("https://x.supabase.co/empty");
    expect(empty.body).not.toBeNull();
    expect(await empty.text()).toBe("");

    for (const status of [101, 103, 204, 205, 304]) {
      invokeMock.mockClear();
      fakeHost({ status, statusText: "" });
      const res = await hostFetch("https://x.supabase.co/none");
      expect(res.status).toBe(status);
      expect(res.body).toBeNull();
      expect(calls("http.read_body")).toHaveLength(0);
      expect(calls("http.cancel_body")).toEqual([{ rid: 2 }]); // the host's response is released
    }
  });

  it("fails with the host's error text", async () => {
    invokeMock.mockImplementation(async (cmd: string) => {
      if (cmd === "http.fetch") throw new Error("url not allowed on the configured scope: https://evil.com/");
      return null;
    });
    await expect(hostFetch("https://evil.com/")).rejects.toThrow("url not allowed on the configured scope: https://evil.com/");
  });

  it("rejects with 'Request cancelled' when aborted before the call, without reaching the host", async () => {
    fakeHost({ status: 200 });
    const controller = new AbortController();
    controller.abort();
    await expect(hostFetch("https://x.supabase.co/", { signal: controller.signal })).rejects.toThrow("Request cancelled");
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it("rejects at once and cancels the host request when aborted while waiting for the response", async () => {
    let releaseSend: () => void = () => {};
    fakeHost({ status: 200 }, { send: () => new Promise<void>((r) => (releaseSend = r)) });
    const controller = new AbortController();
    const pending = hostFetch("https://x.supabase.co/slow", { signal: controller.signal });
    await vi.waitFor(() => expect(calls("http.send")).toHaveLength(1));
    controller.abort();
    await expect(pending).rejects.toThrow("Request cancelled");
    expect(calls("http.cancel")).toEqual([{ rid: 1 }]);
    releaseSend(); // the host's late answer is released too
    await vi.waitFor(() => expect(calls("http.cancel_body")).toEqual([{ rid: 2 }]));
  });

  // Plain, and gzip-encoded (the decoder sits between the host's stream and the reader).
  const packedBody = new Uint8Array(gzipSync("first".repeat(400) + "second"));
  it.each([
    ["a plain body", [] as [string, string][], ["first", "second"] as (string | Uint8Array)[]],
    ["a gzip body", [["Content-Encoding", "gzip"]] as [string, string][], [packedBody.subarray(0, 60), packedBody.subarray(60)]],
  ])("errors %s with 'Request cancelled' and cancels it on the host when aborted mid-body", async (_name, headers, pieces) => {
    let releaseSecond: () => void = () => {};
    fakeHost(
      { status: 200, headers, pieces },
      { read: (n) => (n === 1 ? new Promise<void>((r) => (releaseSecond = r)) : Promise.resolve()) },
    );
    const controller = new AbortController();
    const res = await hostFetch("https://x.supabase.co/body", { signal: controller.signal });
    const reader = res.body!.getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toMatch(/^(first)+/);
    const next = reader.read();
    await vi.waitFor(() => expect(calls("http.read_body")).toHaveLength(2));
    controller.abort();
    await expect(next).rejects.toThrow("Request cancelled");
    expect(calls("http.cancel_body")).toEqual([{ rid: 2 }]);
    releaseSecond();
  });

  it("cancels the host body when the reader cancels the stream", async () => {
    fakeHost({ status: 200, pieces: ["a", "b"] });
    const res = await hostFetch("https://x.supabase.co/c");
    const reader = res.body!.getReader();
    await reader.read();
    await reader.cancel();
    expect(calls("http.cancel_body")).toEqual([{ rid: 2 }]);
  });

  describe("compressed answers", () => {
    const json = JSON.stringify(Array.from({ length: 400 }, (_, i) => ({ song_id: `s${i}`, group_id: "g", songs: { org_id: "o" } })));
    const packed = new Uint8Array(gzipSync(json));
    // The gzip bytes cut at odd places, as the network hands them over.
    const cut = [packed.subarray(0, 7), packed.subarray(7, 300), packed.subarray(300)];
    const accepts = () => sentConfig().headers.filter(([name]) => name.toLowerCase() === "accept-encoding");

    it.each([
      ["plain request: asks for gzip and decodes it", {}, [["Content-Encoding", "gzip"]], [["Accept-Encoding", "gzip"]], json],
      ["upper-case coding name", {}, [["content-encoding", " GZIP "]], [["Accept-Encoding", "gzip"]], json],
      ["the caller's own codings: asks nothing more, body as sent", { "Accept-Encoding": "br" }, [["Content-Encoding", "gzip"]], [["Accept-Encoding", "br"]], null],
      ["a range: asks nothing, body as sent", { Range: "bytes=0-" }, [["Content-Encoding", "gzip"]], [], null],
    ] as const)("%s", async (_name, requestHeaders, responseHeaders, asked, text) => {
      fakeHost({ status: 200, headers: responseHeaders.map(([n, v]) => [n, v]), pieces: cut });
      const res = await hostFetch("http://127.0.0.1:54321/rest/v1/song_groups", { headers: { ...requestHeaders } });
      expect(accepts()).toEqual(asked);
      if (text !== null) expect(await res.text()).toBe(text);
      else expect(new Uint8Array(await res.arrayBuffer())).toEqual(packed);
    });

    it("passes an answer that is not encoded through unchanged", async () => {
      fakeHost({ status: 200, headers: [["Content-Type", "application/json"]], pieces: ["[1,", "2]"] });
      expect(await (await hostFetch("http://127.0.0.1:54321/rest/v1/x")).json()).toEqual([1, 2]);
    });

    it("fails the body read on a damaged stream instead of giving part of it", async () => {
      const damaged = packed.slice();
      damaged.fill(0x41, 40, 60);
      fakeHost({ status: 200, headers: [["Content-Encoding", "gzip"]], pieces: [damaged] });
      await expect((await hostFetch("http://127.0.0.1:54321/rest/v1/x")).text()).rejects.toThrow();
    });

    it("still cancels on the host when the reader of the decoded body stops", async () => {
      fakeHost(
        { status: 200, headers: [["Content-Encoding", "gzip"]], pieces: [packed.subarray(0, 300), packed.subarray(300)] },
        { read: (n) => (n === 1 ? new Promise<void>(() => {}) : Promise.resolve()) },
      );
      const reader = (await hostFetch("http://127.0.0.1:54321/rest/v1/y")).body!.getReader();
      expect((await reader.read()).value!.length).toBeGreaterThan(0);
      await reader.cancel();
      await vi.waitFor(() => expect(calls("http.cancel_body")).toEqual([{ rid: 2 }]));
    });
  });

  it("turns a failed read into a stream error", async () => {
    fakeHost({ status: 200, pieces: ["a"] }, { read: async (n) => { if (n === 1) throw new Error("connection reset"); } });
    const res = await hostFetch("https://x.supabase.co/cut");
    await expect(res.text()).rejects.toThrow("connection reset");
  });
});

describe("responseBytes", () => {
  const streamOf = (pieces: string[]) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const p of pieces) controller.enqueue(new TextEncoder().encode(p));
        controller.close();
      },
    });

  it.each([
    ["several pieces, joined in order", ["ab", "", "cde", "f"], "abcdef"],
    ["one piece", ["whole"], "whole"],
    ["no piece", [], ""],
  ])("reads %s", async (_case, pieces, text) => {
    const bytes = await responseBytes(new Response(streamOf(pieces)));
    expect(new TextDecoder().decode(bytes)).toBe(text);
  });

  it("hands a single piece over as it came, and reads a body through the host", async () => {
    const piece = new TextEncoder().encode("same");
    const single = new Response(new ReadableStream({ start: (c) => (c.enqueue(piece), c.close()) }));
    expect(await responseBytes(single)).toBe(piece);
    expect((await responseBytes(new Response(null, { status: 204 }))).length).toBe(0);

    fakeHost({ status: 206, pieces: ["ab", "cd"], lastEnds: true });
    expect(new TextDecoder().decode(await responseBytes(await hostFetch("https://x.supabase.co/r")))).toBe("abcd");
  });

  it("fails when the body breaks off", async () => {
    fakeHost({ status: 200, pieces: ["a"] }, { read: async (n) => { if (n === 1) throw new Error("connection reset"); } });
    await expect(responseBytes(await hostFetch("https://x.supabase.co/cut"))).rejects.toThrow("connection reset");
  });
});
