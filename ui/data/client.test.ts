import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { hostFetch } from "../host/http";
import { SETTINGS, USER, createFakeAuth, createFakeSecrets, issueSession, json, refusedRefresh } from "../test/fakeAuth";
import type { FakeAuth, FakeSecrets } from "../test/fakeAuth";
import { createBackendClient } from "./client";
import { renewalSource } from "./sessionPlace";
import { UNRENEWED_SESSION, renewStoredSession } from "./session";
import type { BackendClient, BackendSettings } from "./client";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../host/http", () => ({ hostFetch: vi.fn() }));

const REFRESH = "/auth/v1/token?grant_type=refresh_token";

let secrets: FakeSecrets;
let auth: FakeAuth;

beforeEach(() => {
  secrets = createFakeSecrets();
  auth = createFakeAuth();
  vi.mocked(invoke).mockImplementation(secrets.invoke);
  vi.mocked(hostFetch).mockImplementation(auth.fetch);
});

describe("build-time settings", () => {
  it.each<[BackendSettings, string]>([
    [{}, "SUPABASE_URL"],
    [{ SUPABASE_URL: "", SUPABASE_ANON_KEY: "k" }, "SUPABASE_URL"],
    [{ SUPABASE_ANON_KEY: "k" }, "SUPABASE_URL"],
    [{ SUPABASE_URL: "http://127.0.0.1:54321" }, "SUPABASE_ANON_KEY"],
    [{ SUPABASE_URL: "http://127.0.0.1:54321", SUPABASE_ANON_KEY: "" }, "SUPABASE_ANON_KEY"],
  ])("%j stops with the missing setting's name", (settings, name) => {
    expect(() => createBackendClient(settings)).toThrow(new Error(`Missing required env var: ${name}`));
  });
});

describe("the process-wide client", () => {
  it("goes through the host, and keeps the session in the secret store, not in local storage", async () => {
    const { supabase, SESSION_KEY } = await import("./client");
    const bearer = () => auth.requests.at(-1)?.headers.get("Authorization");

    await supabase.from("songs").select("id");
    expect(hostFetch).toHaveBeenCalled();
    expect(auth.requests.at(-1)?.path).toBe("/rest/v1/songs?select=id");
    expect(auth.requests.at(-1)?.headers.get("apikey")).toBe("test-anon-key");
    expect(bearer()).toBe("Bearer test-anon-key");

    const { data, error } = await supabase.auth.signInWithPassword({ email: "ana@example.com", password: "x" });
    expect(error).toBeNull();
    const stored = JSON.parse(secrets.items.get(SESSION_KEY) ?? "null") as { refresh_token?: string } | null;
    expect(stored?.refresh_token).toBe(data.session?.refresh_token);
    expect(JSON.stringify({ ...localStorage })).not.toContain(data.session?.refresh_token);

    await supabase.from("songs").select("id");
    expect(bearer()).toBe(`Bearer ${data.session?.access_token}`);

    await supabase.auth.signOut();
    expect(secrets.items.has(SESSION_KEY)).toBe(false);
    await supabase.from("songs").select("id");
    expect(bearer()).toBe("Bearer test-anon-key");
    await supabase.auth.stopAutoRefresh();
  });

  // The sign-in above ran through the realtime stand-in (told of each token).
  it("is made without realtime, file storage and edge functions, and says which one a use would need", async () => {
    const { supabase } = await import("./client");
    expect(() => supabase.channel("songs")).toThrow("o cliente do backend foi montado sem tempo real (realtime)");
    expect(() => supabase.storage.from("audio")).toThrow("sem armazenamento de arquivos (storage)");
    expect(() => supabase.functions.invoke("f")).toThrow("sem funções de borda (functions)");
  });
});

// The client's own session upkeep, as configured here, on a fake clock.
describe("session upkeep", () => {
  const T0 = new Date("2026-03-01T12:00:00Z").getTime();
  const clients: BackendClient[] = [];
  let n = 0;
  let visibility: DocumentVisibilityState = "visible";

  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    vi.spyOn(console, "error").mockImplementation(() => {});
    visibility = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  });

  afterEach(async () => {
    for (const c of clients.splice(0)) await c.client.auth.stopAutoRefresh();
    Reflect.deleteProperty(document, "visibilityState");
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // A client started over a stored session (or none), with its auth events.
  async function start(stored: ReturnType<typeof issueSession> | null, settle = true) {
    const storageKey = `upkeep-${++n}`;
    if (stored) secrets.items.set(storageKey, JSON.stringify(stored));
    const backend = createBackendClient(SETTINGS, { fetch: auth.fetch, storageKey });
    clients.push(backend);
    const events: [string, string | null][] = [];
    backend.client.auth.onAuthStateChange((event, session) => {
      events.push([event, session?.access_token ?? null]);
    });
    if (settle) await vi.advanceTimersByTimeAsync(0);
    const storedToken = () =>
      (JSON.parse(secrets.items.get(storageKey) ?? "null") as { access_token: string } | null)?.access_token ?? null;
    return { backend, client: backend.client, events, storedToken };
  }

  const refreshTimes = () => auth.to(REFRESH).map((r) => r.at - T0);

  it.each([
    { validFor: 3600, refreshes: 0 },
    { validFor: 91, refreshes: 0 },
    { validFor: 89, refreshes: 1 },
    { validFor: -60, refreshes: 1 },
  ])("getting a session valid for $validFor s makes $refreshes refresh(es)", async ({ validFor, refreshes }) => {
    const session = issueSession(validFor);
    // No timer runs: only the answer to getSession counts here.
    const { client, storedToken } = await start(session, false);
    const { data } = await client.auth.getSession();
    expect(auth.to(REFRESH)).toHaveLength(refreshes);
    expect(auth.requests.filter((r) => !r.path.startsWith(REFRESH))).toEqual([]);
    if (refreshes === 0) {
      expect(data.session?.access_token).toBe(session.access_token);
    } else {
      expect(auth.to(REFRESH)[0]?.body).toEqual({ refresh_token: session.refresh_token });
      expect(data.session?.access_token).not.toBe(session.access_token);
      expect(storedToken()).toBe(data.session?.access_token);
    }
  });

  it("checks every 30 s and refreshes once fewer than four checks are left", async () => {
    // 200 s left: the checks at 0, 30 and 60 s see 200, 170 and 140 s; the
    // one at 90 s sees 110 s and refreshes, well before the 90 s margin.
    const { events, storedToken } = await start(issueSession(200));
    await vi.advanceTimersByTimeAsync(89_000);
    expect(refreshTimes()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(refreshTimes()).toEqual([90_000]);
    const renewed = events.at(-1);
    expect(renewed?.[0]).toBe("TOKEN_REFRESHED");
    expect(storedToken()).toBe(renewed?.[1]);
    // The new session is good for an hour: ten more minutes of checks, no refresh.
    await vi.advanceTimersByTimeAsync(600_000);
    expect(refreshTimes()).toEqual([90_000]);
  });

  it("retries a refresh that fails on the network at 200, 400, 800 ms … while within 30 s, keeping the session", async () => {
    const session = issueSession(3600);
    const { client, events, storedToken } = await start(session);
    vi.setSystemTime(T0 + 3_540_000); // 60 s left; the timers stay where they are
    const jump = 3_540_000;
    auth.refresh = () => Promise.reject(new TypeError("Failed to fetch"));

    const answer = client.auth.getSession();
    await vi.advanceTimersByTimeAsync(29_000); // before the next periodic check
    const { data, error } = await answer;

    expect(refreshTimes().map((t) => t - jump)).toEqual([0, 200, 600, 1400, 3000, 6200, 12600, 25400]);
    expect(data.session).toBeNull();
    expect(error?.name).toBe("AuthRetryableFetchError");
    expect(storedToken()).toBe(session.access_token);
    expect(events.map(([e]) => e)).not.toContain("SIGNED_OUT");
  });

  it("runs one refresh for every caller that needs one meanwhile", async () => {
    const { client } = await start(issueSession(3600));
    vi.setSystemTime(T0 + 3_540_000);
    auth.refresh = () =>
      new Promise<Response>((resolve) => setTimeout(() => resolve(json(200, issueSession(3600))), 1_000));

    const sessions = [client.auth.getSession(), client.auth.getSession(), client.auth.getSession()];
    const read = client.from("songs").select("id");
    await vi.advanceTimersByTimeAsync(30_000); // the periodic check joins in too
    const tokens = (await Promise.all(sessions)).map((r) => r.data.session?.access_token);
    await read;

    expect(auth.to(REFRESH)).toHaveLength(1);
    expect(new Set(tokens).size).toBe(1);
    expect(auth.to("/rest/v1/songs")[0]?.headers.get("Authorization")).toBe(`Bearer ${tokens[0]}`);
  });

  it.each(["getSession", "periodic check"])(
    "a refused refresh token (%s) removes the stored session and signs out",
    async (trigger) => {
      const { client, events, storedToken } = await start(issueSession(3600));
      vi.setSystemTime(T0 + 3_540_000);
      auth.refresh = refusedRefresh;

      if (trigger === "getSession") {
        const { data } = await client.auth.getSession();
        expect(data.session).toBeNull();
      } else {
        await vi.advanceTimersByTimeAsync(30_000);
      }

      expect(auth.to(REFRESH)).toHaveLength(1); // a refusal is not retried
      expect(storedToken()).toBeNull();
      expect(events.at(-1)).toEqual(["SIGNED_OUT", null]);
      await client.from("songs").select("id");
      expect(auth.to("/rest/v1/songs")[0]?.headers.get("Authorization")).toBe("Bearer test-anon-key");
    },
  );

  // Only the auth service's refusal of the refresh token signs out; every
  // other failed refresh keeps the session and is tried again.
  const page = (status: number) => new Response("<html>erro</html>", { status, headers: { "Content-Type": "text/html" } });
  it.each<[string, boolean, () => Response | Promise<Response>]>([
    ["no connection", true, () => Promise.reject(new TypeError("Failed to fetch"))],
    ["500 from the auth service", true, () => json(500, { code: 500, error_code: "unexpected_failure", msg: "Database error" })],
    ["503 page", true, () => page(503)],
    ["429 rate limit", true, () => json(429, { code: 429, error_code: "over_request_rate_limit", msg: "Too many" })],
    ["200 with a portal's page", true, () => page(200)],
    ["200 without a session", true, () => json(200, { user: USER })],
    ["404 page from a proxy", true, () => page(404)],
    ["refresh token unknown", false, refusedRefresh],
    ["refresh token reused", false, () => json(400, { code: 400, error_code: "refresh_token_already_used", msg: "Already Used" })],
  ])("a refresh answered with %s: session kept = %s", async (_name, kept, answer) => {
    const session = issueSession(3600);
    const { client, events, storedToken } = await start(session);
    vi.setSystemTime(T0 + 3_660_000); // expired a minute ago; the timers stay where they are
    auth.refresh = answer;
    const pending = client.auth.getSession();
    await vi.advanceTimersByTimeAsync(29_000);
    const { data, error } = await pending;

    expect(data.session).toBeNull();
    expect(storedToken()).toBe(kept ? session.access_token : null);
    expect(events.some(([e]) => e === "SIGNED_OUT")).toBe(!kept);
    // Kept: retried within the 30 s window, as for a network failure; refused: asked once.
    expect(auth.to(REFRESH).length > 1).toBe(kept);
    if (kept) expect(error?.name).toBe("AuthRetryableFetchError");
  });

  it("holds table requests back while the stored session could not be renewed, and sends them once it is", async () => {
    const { client } = await start(issueSession(3600));
    vi.setSystemTime(T0 + 3_660_000);
    auth.refresh = () => Promise.reject(new TypeError("Failed to fetch"));
    // A query builder sends its request on every then: take the answer once.
    const held = Promise.resolve(client.from("songs").select("id"));
    await vi.advanceTimersByTimeAsync(29_000);
    const { error } = await held;
    // The client would have sent it with the publishable key: rows as for a stranger.
    expect(error?.message).toContain(UNRENEWED_SESSION);
    expect(auth.to("/rest/v1/")).toEqual([]);

    auth.refresh = () => json(200, issueSession(3600));
    const sent = Promise.resolve(client.from("songs").select("id"));
    await vi.advanceTimersByTimeAsync(1_000);
    const { error: after } = await sent;
    expect(after).toBeNull();
    const renewed = JSON.parse(secrets.items.get(`upkeep-${n}`) ?? "null") as { access_token: string };
    expect(auth.to("/rest/v1/songs")[0]?.headers.get("Authorization")).toBe(`Bearer ${renewed.access_token}`);
  });

  describe("renewal at the start", () => {
    // A refresh that answers after `ms` with `response`.
    const later = (ms: number, response: () => Response | Promise<Response>) => () =>
      new Promise<Response>((resolve, reject) =>
        setTimeout(() => Promise.resolve().then(response).then(resolve, reject), ms),
      );

    it.each<[string, () => Response | Promise<Response>, boolean, string, number]>([
      ["renewed", later(500, () => json(200, issueSession(3600))), true, "fresh", 500],
      ["refused", later(500, refusedRefresh), true, "refused", 500],
      ["out of reach: decided at the first failed attempt", later(100, () => Promise.reject(new TypeError("Failed to fetch"))), true, "kept:unreachable", 100],
      ["a 500: decided at once too", () => json(500, { error_code: "unexpected_failure" }), true, "kept:unreachable", 0],
      ["no answer within 3 s", () => new Promise<Response>(() => {}), true, "kept:slow", 3_000],
      ["offline: the auth service is not asked", () => json(200, issueSession(3600)), false, "kept:offline", 0],
    ])("%s", async (_name, answer, online, expected, decidedAt) => {
      const { backend } = await start(issueSession(3600));
      vi.setSystemTime(T0 + 3_660_000);
      auth.refresh = answer;
      let decided: string | null = null;
      let when = -1;
      const began = Date.now();
      void renewStoredSession(renewalSource(backend), online, 3_000).then((r) => {
        decided = r.kind === "kept" ? `kept:${r.reason}` : r.kind;
        when = Date.now() - began;
      });
      await vi.advanceTimersByTimeAsync(5_000);
      expect(decided).toBe(expected);
      expect(when).toBe(decidedAt);
      if (!online) expect(auth.to(REFRESH)).toEqual([]);
    });
  });

  it("stops checking while the window is hidden and checks at once when it shows again", async () => {
    await start(issueSession(600));
    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange", { bubbles: true }));
    await vi.advanceTimersByTimeAsync(900_000); // the token expired meanwhile
    expect(refreshTimes()).toEqual([]);

    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange", { bubbles: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(refreshTimes()).toEqual([900_000]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refreshTimes()).toEqual([900_000]);
  });
});
