import { beforeEach, describe, expect, it, vi } from "vitest";
import { HostError, invoke } from "./core";

vi.mock("./core", async (importActual) => ({
  ...(await importActual<typeof import("./core")>()),
  invoke: vi.fn(),
}));

// The shared calls live for the run: every test starts from a fresh module.
async function freshTools() {
  vi.resetModules();
  return import("./tools");
}

interface Deferred {
  resolve(value: string): void;
  reject(err: Error): void;
}

let waiting: Map<string, Deferred[]>;

beforeEach(() => {
  waiting = new Map();
  vi.mocked(invoke).mockReset();
  vi.mocked(invoke).mockImplementation(
    (cmd) =>
      new Promise((resolve, reject) => {
        const list = waiting.get(cmd) ?? [];
        list.push({ resolve: resolve as (v: string) => void, reject });
        waiting.set(cmd, list);
      }),
  );
});

const calls = (cmd: string) => vi.mocked(invoke).mock.calls.filter((c) => c[0] === cmd).length;

describe("tool readiness", () => {
  it.each([
    ["yt-dlp", "ensure_yt_dlp", "ensureYtDlp"],
    ["ffmpeg", "ensure_ffmpeg", "ensureFfmpeg"],
  ] as const)("%s: callers share one call, a failure is dropped and a success kept", async (_tool, cmd, fn) => {
    const tools = await freshTools();
    const ensure = tools[fn];

    const first = [ensure(), ensure(), ensure()];
    expect(calls(cmd)).toBe(1);
    waiting.get(cmd)![0]!.reject(new HostError("falha de rede ao baixar: offline"));
    for (const p of first) await expect(p).rejects.toThrow("falha de rede ao baixar: offline");

    const second = [ensure(), ensure()];
    expect(calls(cmd)).toBe(2);
    waiting.get(cmd)![1]!.resolve("/local/bin/tool");
    for (const p of second) await expect(p).resolves.toBe("/local/bin/tool");

    await expect(ensure()).resolves.toBe("/local/bin/tool");
    expect(calls(cmd)).toBe(2);
  });

  it("keeps the two tools apart", async () => {
    const { ensureFfmpeg, ensureYtDlp } = await freshTools();
    const yt = ensureYtDlp();
    const ff = ensureFfmpeg();
    waiting.get("ensure_ffmpeg")![0]!.reject(new HostError("hash do ffmpeg não bate"));
    await expect(ff).rejects.toThrow("hash do ffmpeg não bate");
    waiting.get("ensure_yt_dlp")![0]!.resolve("/bin/yt-dlp");
    await expect(yt).resolves.toBe("/bin/yt-dlp");
    void ensureYtDlp();
    void ensureFfmpeg();
    expect([calls("ensure_yt_dlp"), calls("ensure_ffmpeg")]).toEqual([1, 2]);
  });
});
