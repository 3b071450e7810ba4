import { afterEach, describe, expect, it, vi } from "vitest";
import { CACHE_DATABASE } from "../data/cacheAddress";
import { getDb } from "../data/db";
import { SESSION_KEY } from "../data/sessionKey";
import { HostError, callBody, invoke } from "../host/core";
import { select } from "../host/db";
import { arrivedSecret, getSecret } from "../host/secrets";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { SELECT_PLAYLISTS_BY_ORG } from "../data/statements";
import { BOOT_SCRIPT_FILE, bootScript, bootScriptTag } from "./earlyCalls";
import splash from "./splash.js?raw";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  delete window.__harmonelaEarlyCalls;
  delete window.__harmonelaEarlyAnswers;
});

/** Runs the index page's boot script as the web view would, before any module. */
function runIndexScript(fetchMock: typeof fetch): void {
  vi.stubGlobal("fetch", fetchMock);
  new Function(bootScript(splash))();
}

const callBodyOfSession = () => callBody("secrets.get", { key: SESSION_KEY });

const answer = (status: number, body: BodyInit, type = "application/json") =>
  new Response(body, { status, headers: { "Content-Type": type } });

describe("the index page's early calls", () => {
  it("asks for the stored session first in the head; the start's read takes that answer, once", async () => {
    // A file of the page's own origin, not inline text the policy refuses.
    const tag = bootScriptTag();
    expect(tag).toMatchObject({ injectTo: "head-prepend", attrs: { src: `/${BOOT_SCRIPT_FILE}` } });
    expect(tag.children).toBeUndefined();
    const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => answer(200, JSON.stringify('{"access_token":"a"}')));
    runIndexScript(fetchMock as unknown as typeof fetch);
    // The session first; then the cache's opening.
    expect(fetchMock.mock.calls.map(([url, init]) => [url, init?.body])).toEqual([
      ["/__ipc", callBodyOfSession()],
      ["/__ipc", callBody("db.load", { db: CACHE_DATABASE })],
    ]);

    await expect(getSecret(SESSION_KEY)).resolves.toBe('{"access_token":"a"}');
    expect(fetchMock).toHaveBeenCalledTimes(2);
    // Later reads (after a write, a failed read) ask the host again.
    await getSecret(SESSION_KEY);
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it("the cache's first opening takes the early answer instead of asking again", async () => {
    const loadBody = callBody("db.load", { db: CACHE_DATABASE });
    const fetchMock = vi.fn(async (_url: string, init?: RequestInit) =>
      answer(200, init?.body === loadBody ? JSON.stringify(CACHE_DATABASE) : "null"),
    );
    runIndexScript(fetchMock as unknown as typeof fetch);
    await getDb();
    expect(fetchMock.mock.calls.filter(([, init]) => init?.body === loadBody)).toHaveLength(1);
  });

  it("leaves other calls to the host", async () => {
    const fetchMock = vi.fn(async () => answer(200, "null"));
    runIndexScript(fetchMock as unknown as typeof fetch);
    await getSecret("another-key");
    await invoke("secrets.get", { key: SESSION_KEY, extra: 1 });
    expect(fetchMock).toHaveBeenCalledTimes(4);
  });

  it.each([
    ["a refusal keeps the host's text", async () => answer(400, "falha no chaveiro"), new HostError("falha no chaveiro")],
    [
      "an unreachable host",
      async () => Promise.reject(new TypeError("Load failed")),
      new HostError("host unreachable: TypeError: Load failed"),
    ],
  ])("fails as the call itself would: %s", async (_name, reply, expected) => {
    runIndexScript(vi.fn(reply) as unknown as typeof fetch);
    await expect(getSecret(SESSION_KEY)).rejects.toEqual(expected);
  });

  it("an answer that has arrived is taken at once, once; before it arrives the read waits for it", async () => {
    const replies: ((r: Response) => void)[] = [];
    const fetchMock = vi.fn(() => new Promise<Response>((r) => replies.push(r)));
    runIndexScript(fetchMock as unknown as typeof fetch);
    expect(arrivedSecret(SESSION_KEY)).toBeUndefined();
    replies[0]!(answer(200, JSON.stringify("stored")));
    await window.__harmonelaEarlyCalls![callBodyOfSession()];
    expect(arrivedSecret("another-key")).toBeUndefined();
    expect(arrivedSecret(SESSION_KEY)).toEqual({ value: "stored" });
    // Taken: neither a second look nor the call itself reuses it.
    expect(arrivedSecret(SESSION_KEY)).toBeUndefined();
    fetchMock.mockResolvedValue(answer(200, "null"));
    await expect(getSecret(SESSION_KEY)).resolves.toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it("an arrived refusal is left to the call, which fails with the host's text", async () => {
    runIndexScript(vi.fn(async () => answer(400, "falha no chaveiro")) as unknown as typeof fetch);
    await window.__harmonelaEarlyCalls![callBodyOfSession()];
    expect(arrivedSecret(SESSION_KEY)).toBeUndefined();
    await expect(getSecret(SESSION_KEY)).rejects.toEqual(new HostError("falha no chaveiro"));
  });

  it("hands a raw octet stream over as bytes", async () => {
    runIndexScript(vi.fn(async () => answer(200, new Uint8Array([1, 2, 250]), "application/octet-stream")) as unknown as typeof fetch);
    await expect(getSecret(SESSION_KEY)).resolves.toEqual(new Uint8Array([1, 2, 250]));
  });

  describe("the side bar's first read, asked once the cache is open", () => {
    const loadBody = callBody("db.load", { db: CACHE_DATABASE });
    const servicesBody = (org: string) =>
      callBody("db.select", { db: CACHE_DATABASE, query: SELECT_PLAYLISTS_BY_ORG, values: [org] });
    const ROWS = [{ id: "s1", name: "Culto de domingo" }];

    function start(loadStatus = 200) {
      const bodies: string[] = [];
      const fetchMock = vi.fn(async (_url: string, init?: RequestInit) => {
        const body = String(init?.body);
        bodies.push(body);
        if (body === loadBody) return answer(loadStatus, loadStatus === 200 ? JSON.stringify(CACHE_DATABASE) : "sem disco");
        return answer(200, JSON.stringify(body.includes('"db.select"') ? ROWS : null));
      });
      runIndexScript(fetchMock as unknown as typeof fetch);
      return bodies;
    }
    const settle = () => new Promise((r) => setTimeout(r, 0));

    it("reads the stored organisation's services; the side bar's read takes the answer, once", async () => {
      localStorage.setItem(ORG_ID_KEY, "org-1");
      const bodies = start();
      await settle();
      expect(bodies.slice(1)).toEqual([loadBody, servicesBody("org-1")]);
      await expect(select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"])).resolves.toEqual(ROWS);
      expect(bodies).toHaveLength(3);
      // The next read (a minute later, after a sync) asks the host.
      await select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"]);
      expect(bodies).toHaveLength(4);
    });

    it("a write to the cache before the side bar reads makes it ask again", async () => {
      localStorage.setItem(ORG_ID_KEY, "org-1");
      const bodies = start();
      await settle();
      await (await getDb()).execute("DELETE FROM playlists", []);
      const before = bodies.length;
      await select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"]);
      expect(bodies.slice(before)).toEqual([servicesBody("org-1")]);
    });

    it.each([
      ["no organisation is chosen on this computer", null, 200],
      ["the cache does not open", "org-1", 500],
    ])("asks nothing more when %s", async (_name, org, loadStatus) => {
      if (org) localStorage.setItem(ORG_ID_KEY, org);
      const bodies = start(loadStatus);
      await settle();
      expect(bodies).toHaveLength(2);
    });
  });
});
