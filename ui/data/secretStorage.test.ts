import { beforeEach, describe, expect, it, vi } from "vitest";
import { callBody, invoke } from "../host/core";
import { createFakeSecrets } from "../test/fakeAuth";
import type { FakeSecrets } from "../test/fakeAuth";
import { createSecretStorage } from "./secretStorage";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

let secrets: FakeSecrets;

beforeEach(() => {
  secrets = createFakeSecrets();
  vi.mocked(invoke).mockImplementation(secrets.invoke);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const hostCalls = () => secrets.calls.map((c) => `${c.cmd} ${c.key}`);

describe("session storage over the secret store", () => {
  it("asks the host once per key, then answers from memory", async () => {
    secrets.items.set("s", "stored");
    const storage = createSecretStorage();
    expect(await storage.getItem("s")).toBe("stored");
    expect(await storage.getItem("s")).toBe("stored");
    expect(await storage.getItem("absent")).toBeNull();
    expect(await storage.getItem("absent")).toBeNull();

    await storage.setItem("s", "new");
    expect(await storage.getItem("s")).toBe("new");
    await storage.removeItem("s");
    await storage.removeItem("s"); // known to be gone: no second call
    await storage.removeItem("absent");
    expect(await storage.getItem("s")).toBeNull();

    expect(hostCalls()).toEqual(["secrets.get s", "secrets.get absent", "secrets.set s", "secrets.delete s"]);
    expect(secrets.items.has("s")).toBe(false);
  });

  it("keeps a value written while an older read was still on its way", async () => {
    secrets.items.set("s", "old");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    vi.mocked(invoke).mockImplementationOnce(async (cmd, args) => {
      const answer = await secrets.invoke<string | null>(cmd, args);
      await gate;
      return answer;
    });
    const storage = createSecretStorage();
    const read = storage.getItem("s");
    await storage.setItem("s", "new");
    release();
    expect(await read).toBe("new");
    expect(await storage.getItem("s")).toBe("new");
  });

  it("reads a key once for callers that ask while the read is on its way, and asks again after a failed one", async () => {
    secrets.items.set("s", "stored");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    vi.mocked(invoke).mockImplementationOnce(async () => {
      await gate;
      throw new Error("keyring locked");
    });
    const calls = () => vi.mocked(invoke).mock.calls.length;
    const before = calls();
    const storage = createSecretStorage();
    const reads = [storage.getItem("s"), storage.getItem("s"), storage.getItem("s")];
    release();
    expect(await Promise.all(reads)).toEqual([null, null, null]);
    expect(calls() - before).toBe(1);
    expect(await storage.getItem("s")).toBe("stored");
    expect(calls() - before).toBe(2);
  });

  interface FailureCase {
    failing: "secrets.get" | "secrets.set" | "secrets.delete";
    run: (storage: ReturnType<typeof createSecretStorage>, lift: () => void) => Promise<unknown[]>;
    expected: unknown[];
  }
  it.each<FailureCase>([
    {
      // An unreadable store counts as no session; the next read asks again.
      failing: "secrets.get",
      run: async (s, lift) => {
        const first = await s.getItem("s");
        lift();
        return [first, await s.getItem("s")];
      },
      expected: [null, "stored"],
    },
    {
      // A session that cannot be saved still serves this run.
      failing: "secrets.set",
      run: async (s) => {
        await s.setItem("s", "new");
        return [await s.getItem("s"), secrets.items.get("s")];
      },
      expected: ["new", "stored"],
    },
    {
      // Gone for this run; the next removal asks the host again.
      failing: "secrets.delete",
      run: async (s, lift) => {
        await s.removeItem("s");
        const during = await s.getItem("s");
        lift();
        await s.removeItem("s");
        return [during, secrets.items.get("s") ?? null];
      },
      expected: [null, null],
    },
  ])("a failing $failing never throws", async ({ failing, run, expected }) => {
    secrets.items.set("s", "stored");
    const storage = createSecretStorage();
    const lift = secrets.fail(failing);
    expect(await run(storage, lift)).toEqual(expected);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[sessão\] /), expect.anything());
  });

  it("tells a value without waiting once known, or when the index page's early read has arrived", async () => {
    window.__harmonelaEarlyAnswers = { [callBody("secrets.get", { key: "early" })]: { ok: true, data: '"from the page"' } };
    try {
      const storage = createSecretStorage();
      expect(storage.peek("early")).toBe("from the page");
      expect(await storage.getItem("early")).toBe("from the page");
      // Not asked yet: only a read can tell.
      expect(storage.peek("s")).toBeUndefined();
      await storage.setItem("s", "written");
      expect(storage.peek("s")).toBe("written");
      expect(hostCalls()).toEqual(["secrets.set s"]);
    } finally {
      delete window.__harmonelaEarlyAnswers;
    }
  });
});
