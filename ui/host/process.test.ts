import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostError, encodeMessage, invoke } from "./core";
import type { Channel } from "./core";
import { execute, kill, spawn } from "./process";

vi.mock("./core", async (importActual) => ({
  ...(await importActual<typeof import("./core")>()),
  invoke: vi.fn(),
}));

/** Hands messages to the page the way the host pushes them. */
function push(channelId: number, ...messages: unknown[]): void {
  window.__harmonelaPush!(encodeMessage(messages.map((m) => ({ t: "c", id: channelId, m }))));
}

function recorder() {
  const seen: string[] = [];
  return {
    seen,
    handlers: {
      onStdout: (line: string) => seen.push(`out:${line}`),
      onStderr: (line: string) => seen.push(`err:${line}`),
      onClose: (exit: { code: number | null; signal: number | null }) => seen.push(`close:${exit.code}/${exit.signal}`),
      onError: (message: string) => seen.push(`error:${message}`),
    },
  };
}

beforeEach(() => vi.mocked(invoke).mockReset());
afterEach(() => vi.restoreAllMocks());

describe("spawn", () => {
  it("hands the program its arguments on a channel and delivers lines in order, even before the answer", async () => {
    let channel: Channel<unknown> | undefined;
    let answer!: (pid: number) => void;
    vi.mocked(invoke).mockImplementation((_cmd, _args, options) => {
      channel = options?.channel;
      return new Promise((resolve) => (answer = resolve as (pid: number) => void));
    });
    const { seen, handlers } = recorder();
    const started = spawn("yt-dlp", ["--newline", "a b", "--", "https://youtu.be/x"], handlers);

    expect(invoke).toHaveBeenCalledWith(
      "process.spawn",
      { program: "yt-dlp", args: ["--newline", "a b", "--", "https://youtu.be/x"], options: {} },
      { channel },
    );
    push(channel!.id, { event: "Stdout", payload: "[download]  12.5% of 3MiB" });
    answer(4321);
    const child = await started;
    expect(child.pid).toBe(4321);
    push(
      channel!.id,
      { event: "Stderr", payload: "WARNING: x" },
      { event: "Stdout", payload: "" },
      { event: "Terminated", payload: { code: 0, signal: null } },
    );
    // The channel is closed once the process has ended.
    push(channel!.id, { event: "Stdout", payload: "late" });
    expect(seen).toEqual(["out:[download]  12.5% of 3MiB", "err:WARNING: x", "out:", "close:0/null"]);
  });

  it("reports a read failure as the end of the stream", async () => {
    let channel: Channel<unknown> | undefined;
    vi.mocked(invoke).mockImplementation(async (_cmd, _args, options) => {
      channel = options?.channel;
      return 7 as never;
    });
    const { seen, handlers } = recorder();
    await spawn("ffmpeg", [], handlers);
    push(channel!.id, { event: "Error", payload: "failed to read" }, { event: "Terminated", payload: { code: 1, signal: null } });
    expect(seen).toEqual(["error:failed to read"]);
  });

  it("rejects a refused start and calls no handler afterwards", async () => {
    let channel: Channel<unknown> | undefined;
    vi.mocked(invoke).mockImplementation(async (_cmd, _args, options) => {
      channel = options?.channel;
      throw new HostError("program not allowed on the configured shell scope: sh");
    });
    const { seen, handlers } = recorder();
    await expect(spawn("yt-dlp", [], handlers)).rejects.toThrow("program not allowed");
    push(channel!.id, { event: "Terminated", payload: { code: 0, signal: null } });
    expect(seen).toEqual([]);
  });

  it("kills the child it started by its id", async () => {
    vi.mocked(invoke).mockResolvedValueOnce(99).mockResolvedValueOnce(null);
    const child = await spawn("yt-dlp", [], {});
    await child.kill();
    expect(vi.mocked(invoke).mock.calls[1]).toEqual(["process.kill", { pid: 99 }]);
  });
});

describe("execute and kill", () => {
  it("pass their arguments through and answer the host's result", async () => {
    const output = { code: 1, signal: null, stdout: "", stderr: "ERROR: x\n" };
    vi.mocked(invoke).mockResolvedValueOnce(output);
    await expect(execute("ffmpeg", ["-i", "/a.m4a"], { cwd: "/tmp" })).resolves.toEqual(output);
    expect(invoke).toHaveBeenCalledWith("process.execute", { program: "ffmpeg", args: ["-i", "/a.m4a"], options: { cwd: "/tmp" } });

    vi.mocked(invoke).mockRejectedValueOnce(new HostError("no running process with id 5"));
    await expect(kill(5)).rejects.toThrow("no running process with id 5");
  });
});
