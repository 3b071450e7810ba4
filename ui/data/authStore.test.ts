import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Session } from "@supabase/supabase-js";
import { invoke } from "../host/core";
import { hostFetch } from "../host/http";
import { SETTINGS, USER, createFakeAuth, createFakeSecrets, issueSession, json } from "../test/fakeAuth";
import type { FakeAuth, FakeSecrets } from "../test/fakeAuth";
import { createAuthStore, useAuthStore } from "./authStore";
import { createBackendClient } from "./client";
import type { BackendClient } from "./client";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../host/http", () => ({ hostFetch: vi.fn() }));

const LOGOUT = "/auth/v1/logout";

let secrets: FakeSecrets;
let auth: FakeAuth;
const clients: BackendClient[] = [];
let n = 0;

beforeEach(() => {
  secrets = createFakeSecrets();
  auth = createFakeAuth();
  vi.mocked(invoke).mockImplementation(secrets.invoke);
  vi.mocked(hostFetch).mockImplementation(auth.fetch);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.clear();
});

afterEach(async () => {
  for (const c of clients.splice(0)) await c.client.auth.stopAutoRefresh();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// A store over its own client, signed in the way the sign-in screen does it,
// with the auth events the shell would receive.
async function signedIn() {
  const backend = createBackendClient(SETTINGS, { fetch: auth.fetch, storageKey: `auth-${++n}` });
  clients.push(backend);
  const store = createAuthStore(async () => backend);
  const events: [string, Session | null][] = [];
  backend.client.auth.onAuthStateChange((event, session) => {
    events.push([event, session]);
  });
  const { data, error } = await backend.client.auth.signInWithPassword({ email: USER.email, password: "x" });
  expect(error).toBeNull();
  store.getState().setSession(data.session);
  // Let the client finish starting (its first check included) on the real clock.
  await backend.client.auth.getSession();
  await new Promise((resolve) => setTimeout(resolve, 10));
  return { backend, store, events, session: data.session as Session };
}

describe("AuthStore", () => {
  it("starts loading with nobody signed in", () => {
    expect(useAuthStore.getState()).toMatchObject({ user: null, session: null, loading: true });
  });

  it("setSession takes the session's user, and null clears both; either way loading ends", () => {
    const store = createAuthStore(async () => createBackendClient(SETTINGS, { fetch: auth.fetch, storageKey: `auth-${++n}` }));
    const session = issueSession(3600) as unknown as Session;
    store.getState().setSession(session);
    expect(store.getState()).toMatchObject({ session, user: USER, loading: false });
    store.getState().setSession(null);
    expect(store.getState()).toMatchObject({ session: null, user: null, loading: false });

    const fresh = createAuthStore(async () => createBackendClient(SETTINGS, { fetch: auth.fetch, storageKey: `auth-${++n}` }));
    fresh.getState().setSession(null);
    expect(fresh.getState().loading).toBe(false);
  });

  it.each([
    { answer: "204", logout: () => new Response(null, { status: 204 }), failed: false },
    { answer: "401", logout: () => json(401, { msg: "invalid JWT" }), failed: false },
    { answer: "403", logout: () => json(403, { msg: "forbidden" }), failed: false },
    { answer: "404", logout: () => json(404, { msg: "user not found" }), failed: false },
    { answer: "500", logout: () => json(500, { msg: "boom" }), failed: true },
    { answer: "503", logout: () => json(503, { msg: "unavailable" }), failed: true },
    { answer: "no network", logout: () => Promise.reject(new TypeError("Failed to fetch")), failed: true },
  ])("signOut answered $answer ends signed out everywhere", async ({ logout, failed }) => {
    localStorage.setItem("harmonela_org_id", "0a000000-0000-4000-8000-000000000001");
    const { backend, store, events, session } = await signedIn();
    auth.logout = logout;

    await store.getState().signOut();

    // One request, for every session of the user; the local discard sends none.
    expect(auth.to(LOGOUT).map((r) => r.path)).toEqual([`${LOGOUT}?scope=global`]);
    expect(auth.to(LOGOUT)[0]?.headers.get("Authorization")).toBe(`Bearer ${session.access_token}`);
    expect(store.getState()).toMatchObject({ user: null, session: null, loading: false });
    // The stored session is gone and the shell hears "no session" once.
    expect(secrets.items.has(backend.storageKey)).toBe(false);
    expect(events.filter(([e]) => e === "SIGNED_OUT")).toEqual([["SIGNED_OUT", null]]);
    expect((await backend.client.auth.getSession()).data.session).toBeNull();
    // The selected organisation stays for the next sign-in.
    expect(localStorage.getItem("harmonela_org_id")).toBe("0a000000-0000-4000-8000-000000000001");
    expect(console.warn).toHaveBeenCalledTimes(failed ? 1 : 0);
  });

  it("signOut offline with a token that needs refreshing first still ends signed out", async () => {
    const { backend, store, events } = await signedIn();
    vi.useFakeTimers({ now: Date.now() + 3_540_000 }); // 60 s left on the token
    auth.refresh = () => Promise.reject(new TypeError("Failed to fetch"));

    const done = store.getState().signOut();
    await vi.advanceTimersByTimeAsync(30_000);
    await done;

    expect(auth.to(LOGOUT)).toEqual([]); // the client never got as far as asking
    expect(secrets.items.has(backend.storageKey)).toBe(false);
    expect(events.at(-1)).toEqual(["SIGNED_OUT", null]);
    expect(store.getState()).toMatchObject({ user: null, session: null, loading: false });
  });

  it("signOut when the secret store cannot delete still signs out for this run", async () => {
    const { backend, store, events } = await signedIn();
    auth.logout = () => json(500, { msg: "boom" });
    secrets.fail("secrets.delete");

    await expect(store.getState().signOut()).resolves.toBeUndefined();

    expect(events.at(-1)).toEqual(["SIGNED_OUT", null]);
    expect(store.getState()).toMatchObject({ user: null, session: null, loading: false });
    expect((await backend.client.auth.getSession()).data.session).toBeNull();
  });

  it("signOut whose client cannot be had still ends signed out for this run, without throwing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createAuthStore(() => Promise.reject(new Error("chunk unavailable")));
    store.getState().setSession(issueSession(3600) as unknown as Session);

    await expect(store.getState().signOut()).resolves.toBeUndefined();

    expect(store.getState()).toMatchObject({ user: null, session: null, loading: false });
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});
