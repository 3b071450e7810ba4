import type { Session } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Renewal } from "../data/session";
import { createStartSync, raceSession, runBoot, syncFailureNotice } from "./boot";
import type { BootSteps, SyncSteps } from "./boot";

const SESSION = { access_token: "a", user: { id: "u1" } } as unknown as Session;
const RENEWED = { access_token: "b", user: { id: "u1" } } as unknown as Session;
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

const STORE_MS = 26_000;

function steps(over: Partial<BootSteps> = {}, syncOver: Partial<SyncSteps> = {}) {
  const log: string[] = [];
  const sync = createStartSync(
    {
      selectedOrgId: () => ORG,
      syncOrg: vi.fn(async (id: string) => void log.push(`syncOrg(${id})`)),
      cleanupOrphans: vi.fn(async () => void log.push("cleanup")),
      ...syncOver,
    },
    () => true,
  );
  const s: BootSteps = {
    readStoredSession: () => Promise.resolve(null),
    storeDeadlineMs: STORE_MS,
    needsRenewal: () => false,
    renew: vi.fn(async (): Promise<Renewal> => ({ kind: "refused" })),
    setSession: vi.fn((session: Session | null) => void log.push(session ? `setSession(${session.access_token})` : "setSession(null)")),
    goToSignIn: vi.fn(() => void log.push("goToSignIn")),
    sync,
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
    const { s, log } = steps(
      { readStoredSession: async () => SESSION },
      {
        syncOrg: vi.fn(() => {
          log.push("syncOrg");
          return sync.promise;
        }),
      },
    );
    await runBoot(s, () => true);
    // The boot is over before the sync: the frame does not wait for it.
    expect(log).toEqual(["setSession(a)", "syncOrg"]);
    sync.resolve();
    await vi.runAllTimersAsync();
    expect(log).toEqual(["setSession(a)", "syncOrg", "cleanup"]);
    expect(s.goToSignIn).not.toHaveBeenCalled();
    expect(s.renew).not.toHaveBeenCalled();
  });

  it.each([
    ["a usable session shows at once and the sync starts", SESSION, ["setSession(a)", "syncOrg(" + ORG + ")"]],
    ["none goes to sign in at once", null, ["setSession(null)", "goToSignIn"]],
  ])("known without waiting: %s, in the caller's task and without a read", (_name, known, expected) => {
    const read = vi.fn(async () => SESSION);
    const { s, log } = steps({ storedSessionNow: () => known, readStoredSession: read });
    void runBoot(s, () => true);
    expect(log).toEqual(expected);
    expect(read).not.toHaveBeenCalled();
  });

  it("not known yet: waits for the read", async () => {
    const stored = deferred<Session | null>();
    const { s, log } = steps({ storedSessionNow: () => undefined, readStoredSession: () => stored.promise });
    const booted = runBoot(s, () => true);
    expect(log).toEqual([]);
    stored.resolve(SESSION);
    await booted;
    expect(log.slice(0, 2)).toEqual(["setSession(a)", "syncOrg(" + ORG + ")"]);
  });

  it("a failed sync is a warning and skips the clean-up", async () => {
    const failure = new Error("sync songs failed: TypeError: Failed to fetch");
    const { s, log } = steps(
      { readStoredSession: async () => SESSION },
      { syncOrg: vi.fn(async () => Promise.reject(failure)) },
    );
    await runBoot(s, () => true);
    await vi.runAllTimersAsync();
    expect(warn).toHaveBeenCalledWith("[boot] sync inicial falhou (offline?):", failure);
    expect(log).toEqual(["setSession(a)"]);
  });

  it("without a stored organisation neither syncs nor cleans up", async () => {
    const { s, log } = steps({ readStoredSession: async () => SESSION }, { selectedOrgId: () => null });
    await runBoot(s, () => true);
    await vi.runAllTimersAsync();
    expect(log).toEqual(["setSession(a)"]);
  });

  it.each([
    ["no stored session", () => Promise.resolve(null), null],
    ["a read that rejects", () => Promise.reject(new Error("secret store")), "[boot] getSession falhou:"],
    ["a read that never answers", () => new Promise<Session | null>(() => {}), "[boot] o chaveiro não respondeu a tempo; entre novamente"],
  ])("%s: signed out and sent to sign in, no sync", async (_name, readStoredSession, warning) => {
    const { s, log } = steps({ readStoredSession });
    const done = runBoot(s, () => true);
    await vi.advanceTimersByTimeAsync(STORE_MS);
    await done;
    expect(log).toEqual(["setSession(null)", "goToSignIn"]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warning ? [warning] : []);
  });

  it("waits for a slow secret store up to its deadline, not 3 s", async () => {
    const read = deferred<Session | null>();
    const { s, log } = steps({ readStoredSession: () => read.promise });
    const done = runBoot(s, () => true);
    await vi.advanceTimersByTimeAsync(STORE_MS - 1);
    expect(log).toEqual([]);
    read.resolve(SESSION);
    await done;
    expect(log.slice(0, 2)).toEqual(["setSession(a)", `syncOrg(${ORG})`]);
  });

  // A token that is due: the renewal decides.
  it.each<[string, Renewal, string[]]>([
    ["renewed", { kind: "fresh", session: RENEWED }, ["setSession(b)", `syncOrg(${ORG})`, "cleanup"]],
    ["refused by the auth service", { kind: "refused" }, ["setSession(null)", "goToSignIn"]],
    ["auth service out of reach", { kind: "kept", reason: "unreachable" }, ["setSession(a)"]],
    ["offline", { kind: "kept", reason: "offline" }, ["setSession(a)"]],
    ["auth service too slow", { kind: "kept", reason: "slow" }, ["setSession(a)"]],
  ])("a due token, %s", async (_name, renewal, expected) => {
    const { s, log } = steps({
      readStoredSession: async () => SESSION,
      needsRenewal: () => true,
      renew: vi.fn(async () => renewal),
    });
    await runBoot(s, () => true);
    await vi.runAllTimersAsync();
    expect(log).toEqual(expected);
    // Kept: the member stays signed in on the local copy and the sync waits for a renewal.
    if (renewal.kind === "kept") {
      expect(warn.mock.calls.at(-1)?.[0]).toMatch(/^\[boot\] sessão mantida sem renovar \(.+\); a sync espera a renovação$/);
      s.sync.retry();
      await vi.runAllTimersAsync();
      expect(log).toEqual([...expected, `syncOrg(${ORG})`, "cleanup"]);
    }
  });

  // With a local copy the frame opens on the stored session at once and the
  // renewal goes on behind it.
  it.each<[string, Renewal, string[]]>([
    ["renewed", { kind: "fresh", session: RENEWED }, ["setSession(a)", "setSession(b)", `syncOrg(${ORG})`, "cleanup"]],
    ["refused by the auth service", { kind: "refused" }, ["setSession(a)", "setSession(null)", "goToSignIn"]],
    ["auth service out of reach", { kind: "kept", reason: "unreachable" }, ["setSession(a)"]],
    ["auth service too slow", { kind: "kept", reason: "slow" }, ["setSession(a)"]],
  ])("a due token with a local copy, %s: the frame first, the renewal behind it", async (_name, renewal, expected) => {
    const answer = deferred<Renewal>();
    const { s, log } = steps({
      storedSessionNow: () => SESSION,
      needsRenewal: () => true,
      hasLocalCopy: () => true,
      renew: vi.fn(() => answer.promise),
    });
    const done = runBoot(s, () => true);
    // In the caller's task, before any answer.
    expect(log).toEqual(["setSession(a)"]);
    answer.resolve(renewal);
    await done;
    await vi.runAllTimersAsync();
    expect(log).toEqual(expected);
    if (renewal.kind === "kept") {
      expect(warn.mock.calls.at(-1)?.[0]).toMatch(/^\[boot\] sessão mantida sem renovar \(.+\); a sync espera a renovação$/);
      s.sync.retry();
      await vi.runAllTimersAsync();
      expect(log).toEqual([...expected, `syncOrg(${ORG})`, "cleanup"]);
    }
  });

  it("drops the result when the caller has gone before it settled", async () => {
    for (const late of [SESSION, null]) {
      const request = deferred<Session | null>();
      let alive = true;
      const { s, log } = steps({ readStoredSession: () => request.promise });
      const done = runBoot(s, () => alive);
      alive = false;
      request.resolve(late);
      await done;
      await vi.runAllTimersAsync();
      expect(log).toEqual([]);
    }
    for (const local of [false, true]) {
      const renewal = deferred<Renewal>();
      let alive = true;
      const { s, log } = steps({
        readStoredSession: async () => SESSION,
        needsRenewal: () => true,
        hasLocalCopy: () => local,
        renew: () => renewal.promise,
      });
      const done = runBoot(s, () => alive);
      await vi.advanceTimersByTimeAsync(0);
      alive = false;
      renewal.resolve({ kind: "refused" });
      await done;
      expect(log).toEqual(local ? ["setSession(a)"] : []);
    }
  });
});

describe("the start's sync", () => {
  function runner() {
    const log: string[] = [];
    const runs: ReturnType<typeof deferred<void>>[] = [];
    const sync = createStartSync(
      {
        selectedOrgId: () => ORG,
        syncOrg: vi.fn(() => {
          log.push("sync");
          const run = deferred<void>();
          runs.push(run);
          return run.promise;
        }),
        cleanupOrphans: vi.fn(async () => void log.push("cleanup")),
        failed: (err) => void log.push(`failed: ${(err as Error).message}`),
      },
      () => true,
    );
    const settle = async (i: number, ok: boolean) => {
      if (ok) runs[i]!.resolve();
      else runs[i]!.reject(new Error("sem rede"));
      await vi.runAllTimersAsync();
    };
    return { sync, log, settle };
  }

  it("after a failure, a retry runs it again; after a success, retries do nothing", async () => {
    const { sync, log, settle } = runner();
    sync.start();
    await settle(0, false);
    sync.retry();
    await settle(1, true);
    sync.retry();
    sync.start();
    await vi.runAllTimersAsync();
    expect(log).toEqual(["sync", "failed: sem rede", "sync", "cleanup"]);
  });

  it.each([
    ["SQLite's full disk, through the host", new Error("sync songs write failed: database or disk is full"), true],
    ["the system's full disk", new Error("failed to write: No space left on device (os error 28)"), true],
    ["no network", new Error("sync server_time failed: Failed to fetch"), false],
    ["a refusal", new Error("sync songs failed: permission denied"), false],
  ])("tells the member of %s only when it is a full disk", (_name, err, told) => {
    const notice = syncFailureNotice(err);
    expect(notice !== null).toBe(told);
    if (notice) expect(notice.title).toBe("Sem espaço no disco");
  });

  it("a retry while one runs counts only if that one fails", async () => {
    const ok = runner();
    ok.sync.start();
    ok.sync.retry();
    await ok.settle(0, true);
    expect(ok.log).toEqual(["sync", "cleanup"]);

    const failing = runner();
    failing.sync.start();
    failing.sync.retry();
    failing.sync.retry();
    await failing.settle(0, false);
    expect(failing.log).toEqual(["sync", "failed: sem rede", "sync"]);
    await failing.settle(1, false);
    // Nothing asked for meanwhile: no third run.
    expect(failing.log).toEqual(["sync", "failed: sem rede", "sync", "failed: sem rede"]);
  });

  it("a renewal that came before the boot chose to wait starts it at once", async () => {
    const { sync, log } = runner();
    sync.retry();
    expect(log).toEqual([]);
    sync.defer();
    expect(log).toEqual(["sync"]);
  });
});
