import type { Session } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { raceSession, runBoot } from "./boot";
import type { BootSteps } from "./boot";

const SESSION = { access_token: "a", user: { id: "u1" } } as unknown as Session;
const ORG = "0a000000-0000-4000-8000-000000000001";

/** A session request that settles when the test says so. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function steps(over: Partial<BootSteps> = {}) {
  const log: string[] = [];
  const s: BootSteps = {
    getSession: () => Promise.resolve(null),
    setSession: vi.fn((session: Session | null) => void log.push(session ? "setSession(session)" : "setSession(null)")),
    goToSignIn: vi.fn(() => void log.push("goToSignIn")),
    selectedOrgId: () => ORG,
    syncOrg: vi.fn(async (id: string) => void log.push(`syncOrg(${id})`)),
    cleanupOrphans: vi.fn(async () => void log.push("cleanup")),
    ...over,
  };
  return { s, log };
}

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("raceSession", () => {
  it.each([
    ["a session at 2,999 ms wins", 2_999, { kind: "session", session: SESSION }],
    ["a session at 3,001 ms loses to the timer", 3_001, { kind: "timeout" }],
    ["a session at 10 s loses to the timer", 10_000, { kind: "timeout" }],
  ])("%s", async (_name, at, expected) => {
    const request = deferred<Session | null>();
    setTimeout(() => request.resolve(SESSION), at);
    const outcome = raceSession(() => request.promise);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toEqual(expected);
  });

  it("reports a rejected request, and a throw before any promise, as failed", async () => {
    const boom = new Error("sem rede");
    await expect(raceSession(() => Promise.reject(boom))).resolves.toEqual({ kind: "failed", error: boom });
    await expect(
      raceSession(() => {
        throw boom;
      }),
    ).resolves.toEqual({ kind: "failed", error: boom });
  });

  it("ignores a rejection that comes after the timer", async () => {
    const request = deferred<Session | null>();
    const outcome = raceSession(() => request.promise);
    await vi.advanceTimersByTimeAsync(3_000);
    request.reject(new Error("tarde"));
    expect(await outcome).toEqual({ kind: "timeout" });
  });
});

describe("runBoot", () => {
  it("with a session: stores it, then syncs in the background and cleans up after a successful sync", async () => {
    const sync = deferred<void>();
    const { s, log } = steps({
      getSession: async () => SESSION,
      syncOrg: vi.fn(() => {
        log.push("syncOrg");
        return sync.promise;
      }),
    });
    await runBoot(s, () => true);
    // The boot is over before the sync: the frame does not wait for it.
    expect(log).toEqual(["setSession(session)", "syncOrg"]);
    sync.resolve();
    await vi.runAllTimersAsync();
    expect(log).toEqual(["setSession(session)", "syncOrg", "cleanup"]);
    expect(s.goToSignIn).not.toHaveBeenCalled();
  });

  it("a failed sync is a warning and skips the clean-up", async () => {
    const failure = new Error("sync songs failed: TypeError: Failed to fetch");
    const { s, log } = steps({ getSession: async () => SESSION, syncOrg: vi.fn(async () => Promise.reject(failure)) });
    await runBoot(s, () => true);
    await vi.runAllTimersAsync();
    expect(warn).toHaveBeenCalledWith("[boot] sync inicial falhou (offline?):", failure);
    expect(log).toEqual(["setSession(session)"]);
  });

  it("without a stored organisation neither syncs nor cleans up", async () => {
    const { s, log } = steps({ getSession: async () => SESSION, selectedOrgId: () => null });
    await runBoot(s, () => true);
    await vi.runAllTimersAsync();
    expect(log).toEqual(["setSession(session)"]);
  });

  it.each([
    ["no stored session", () => Promise.resolve(null), false],
    ["a request that rejects", () => Promise.reject(new Error("secret store")), true],
    ["a request that never answers", () => new Promise<Session | null>(() => {}), false],
  ])("%s: signed out and sent to sign in, no sync", async (_name, getSession, warned) => {
    const { s, log } = steps({ getSession });
    const done = runBoot(s, () => true);
    await vi.advanceTimersByTimeAsync(3_000);
    await done;
    expect(log).toEqual(["setSession(null)", "goToSignIn"]);
    expect(warn.mock.calls.some((c) => c[0] === "[boot] getSession falhou:")).toBe(warned);
  });

  it("a session that arrives after 3 s is not used", async () => {
    const request = deferred<Session | null>();
    const { s, log } = steps({ getSession: () => request.promise });
    const done = runBoot(s, () => true);
    await vi.advanceTimersByTimeAsync(3_000);
    request.resolve(SESSION);
    await done;
    await vi.runAllTimersAsync();
    expect(log).toEqual(["setSession(null)", "goToSignIn"]);
  });

  it("drops the race result when the caller has gone before it settled", async () => {
    for (const late of [SESSION, null]) {
      const request = deferred<Session | null>();
      let alive = true;
      const { s, log } = steps({ getSession: () => request.promise });
      const done = runBoot(s, () => alive);
      alive = false;
      request.resolve(late);
      await done;
      await vi.runAllTimersAsync();
      expect(log).toEqual([]);
    }
  });
});
