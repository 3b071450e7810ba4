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

  describe("the side bar's first read, asked together with the cache's opening", () => {
    const loadBody = callBody("db.load", { db: CACHE_DATABASE });
    const read = (org: string) => ({ db: CACHE_DATABASE, query: SELECT_PLAYLISTS_BY_ORG, values: [org] });
    const servicesBody = (org: string) => callBody("db.select", read(org));
    // What the page posts: the host runs it once the cache is open.
    const postedBody = (org: string) => callBody("db.select", { ...read(org), load: true });
    const ROWS = [{ id: "s1", name: "Culto de domingo" }];

    /** The boot script over a host whose answers to the load wait for `openCache`. */
    function start(loadStatus = 200) {
      const bodies: string[] = [];
      let openCache = () => {};
      const cacheOpen = new Promise<void>((r) => (openCache = r));
      const fetchMock = vi.fn(async (_url: string, init?: RequestInit) => {
        const body = String(init?.body);
        bodies.push(body);
        if (body === loadBody) {
          await cacheOpen;
          return answer(loadStatus, loadStatus === 200 ? JSON.stringify(CACHE_DATABASE) : "sem disco");
        }
        if (body.includes('"db.select"')) {
          await cacheOpen;
          return loadStatus === 200 ? answer(200, JSON.stringify(ROWS)) : answer(400, "sem disco");
        }
        return answer(200, "null");
      });
      runIndexScript(fetchMock as unknown as typeof fetch);
      return { bodies, openCache };
    }
    const settle = () => new Promise((r) => setTimeout(r, 0));

    it("is posted with the load, before its answer; the side bar's read takes the answer, once", async () => {
      localStorage.setItem(ORG_ID_KEY, "org-1");
      const { bodies, openCache } = start();
      expect(bodies.slice(1)).toEqual([loadBody, postedBody("org-1")]);
      openCache();
      await expect(select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"])).resolves.toEqual(ROWS);
      expect(bodies).toHaveLength(3);
      // The next read (a minute later, after a sync) asks the host, as any read.
      await select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"]);
      expect(bodies.slice(3)).toEqual([servicesBody("org-1")]);
    });

    it("a write to the cache before the side bar reads makes it ask again", async () => {
      localStorage.setItem(ORG_ID_KEY, "org-1");
      const { bodies, openCache } = start();
      openCache();
      await settle();
      await (await getDb()).execute("DELETE FROM playlists", []);
      const before = bodies.length;
      await select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"]);
      expect(bodies.slice(before)).toEqual([servicesBody("org-1")]);
    });

    it("when the cache does not open, its failure stays the load's: the side bar's later read asks again", async () => {
      localStorage.setItem(ORG_ID_KEY, "org-1");
      const { bodies, openCache } = start(500);
      const load = window.__harmonelaEarlyCalls![loadBody];
      openCache();
      await load;
      await settle();
      expect(window.__harmonelaEarlyCalls?.[servicesBody("org-1")]).toBeUndefined();
      expect(window.__harmonelaEarlyAnswers?.[servicesBody("org-1")]).toBeUndefined();
      const before = bodies.length;
      await select(CACHE_DATABASE, SELECT_PLAYLISTS_BY_ORG, ["org-1"]).catch(() => {});
      expect(bodies.slice(before)).toEqual([servicesBody("org-1")]);
    });

    it("asks nothing more when no organisation is chosen on this computer", () => {
      const { bodies } = start();
      expect(bodies).toHaveLength(2);
    });
  });
});
