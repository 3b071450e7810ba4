import { afterEach, describe, expect, it, vi } from "vitest";
import {
  Channel,
  HostError,
  base64ToBytes,
  bytesToBase64,
  callBody,
  decodeMessage,
  encodeMessage,
  invoke,
  listen,
} from "./core";

function answer(status: number, body: BodyInit, type = "application/json") {
  return new Response(body, { status, headers: { "Content-Type": type } });
}

afterEach(() => vi.unstubAllGlobals());

/** Hands a batch to the page the way the host pushes it. */
function push(messages: unknown[]): void {
  window.__harmonelaPush!(encodeMessage(messages));
}

describe("wire form", () => {
  it("round-trips byte data of every size through base64, nested anywhere", () => {
    for (const size of [0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 * 3 + 7]) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31) & 0xff;
      const same = (x: Uint8Array) => x instanceof Uint8Array && Buffer.from(x).equals(Buffer.from(bytes));
      expect(same(base64ToBytes(bytesToBase64(bytes)))).toBe(true);
      const text = encodeMessage({ a: [{ data: bytes }], buf: bytes.buffer });
      const back = decodeMessage<{ a: { data: Uint8Array }[]; buf: Uint8Array }>(text);
      expect(same(back.a[0]!.data)).toBe(true);
      expect(same(back.buf)).toBe(true);
    }
  });

  it("finds byte data behind many plain rows, and leaves text that only mentions the marker alone", () => {
    const rows: unknown[] = Array.from({ length: 2000 }, (_, i) => ({ id: i, title: `Canção ${i}` }));
    rows.push({ cover: new Uint8Array([1, 2, 3]) });
    const back = decodeMessage<{ cover?: Uint8Array }[]>(encodeMessage(rows));
    expect(back[2000]!.cover).toEqual(new Uint8Array([1, 2, 3]));
    expect(back[1999]).toEqual({ id: 1999, title: "Canção 1999" });

    const plain = [{ note: '{"$b64":"AA=="}' }, { $b64: 5 }, { title: "$b64" }];
    expect(encodeMessage(plain)).toBe(JSON.stringify(plain));
    expect(decodeMessage(encodeMessage(plain))).toEqual(plain);
  });

  it("makes a text-only call's body the same text, so an early answer still matches it", () => {
    const args = { db: "sqlite:harmonela.db", statements: [{ query: "INSERT INTO t VALUES (?, ?)", rows: [["a", 1], ["ç", null]] }] };
    expect(callBody("db.execute_batch", args, null, true)).toBe(callBody("db.execute_batch", args));
    expect(callBody("db.execute_batch", args, 4, true)).toBe(callBody("db.execute_batch", args, 4));
  });

  it("leaves objects that merely contain a $b64 key among others alone", () => {
    expect(decodeMessage('{"x":{"$b64":"AA==","y":1}}')).toEqual({ x: { $b64: "AA==", y: 1 } });
  });
});

describe("invoke", () => {
  it("posts the command and its arguments and decodes the answer", async () => {
    const fetchMock = vi.fn(async () => answer(200, '{"rows":[{"id":1}]}'));
    vi.stubGlobal("fetch", fetchMock);
    const channel = new Channel<unknown>();
    await expect(invoke("db.select", { query: "SELECT 1", values: [] }, { channel })).resolves.toEqual({
      rows: [{ id: 1 }],
    });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/__ipc");
    expect(init.method).toBe("POST");
    expect(JSON.parse(init.body as string)).toEqual({
      cmd: "db.select",
      args: { query: "SELECT 1", values: [] },
      channel: channel.id,
    });
    channel.close();
  });

  it("gives raw byte answers as a Uint8Array", async () => {
    vi.stubGlobal("fetch", async () => answer(200, new Uint8Array([1, 2, 0]), "application/octet-stream"));
    await expect(invoke("http.read_body", { rid: 3 })).resolves.toEqual(new Uint8Array([1, 2, 0]));
  });

  it("rejects with the host's error text", async () => {
    vi.stubGlobal("fetch", async () => answer(400, "forbidden path: /etc/passwd", "text/plain"));
    const err = await invoke("fs.exists", { path: "/etc/passwd" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HostError);
    expect((err as Error).message).toBe("forbidden path: /etc/passwd");
  });
});

describe("host pushes", () => {
  it("deliver channel messages in order and stop after close", () => {
    const seen: unknown[] = [];
    const channel = new Channel<unknown>((m) => seen.push(m));
    push([
      { t: "c", id: channel.id, m: { event: "Stdout", payload: "a" } },
      { t: "c", id: channel.id + 1000, m: "someone else's" },
      { t: "c", id: channel.id, m: { event: "Terminated", payload: { code: 0, signal: null } } },
    ]);
    channel.close();
    push([{ t: "c", id: channel.id, m: "late" }]);
    expect(seen).toEqual([
      { event: "Stdout", payload: "a" },
      { event: "Terminated", payload: { code: 0, signal: null } },
    ]);
  });

  it("reach a listener until it unlistens, and one failing handler does not stop the batch", async () => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      const body = JSON.parse(init.body as string) as { cmd: string; args: Record<string, unknown> };
      calls.push(body);
      return answer(200, body.cmd === "event.listen" ? "41" : "null");
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const payloads: unknown[] = [];
    const channel = new Channel<unknown>(() => {
      throw new Error("handler bug");
    });
    const unlisten = await listen<unknown>("media-next", (p) => payloads.push(p));
    push([
      { t: "c", id: channel.id, m: 1 },
      { t: "e", event: "media-next", id: 41, payload: null },
    ]);
    await unlisten();
    push([{ t: "e", event: "media-next", id: 41, payload: "late" }]);
    expect(payloads).toEqual([null]);
    expect(errors).toHaveBeenCalledOnce();
    expect(calls.map((c) => c.cmd)).toEqual(["event.listen", "event.unlisten"]);
    expect(calls[1]!.args).toEqual({ event: "media-next", id: 41 });
    errors.mockRestore();
    channel.close();
  });
});
