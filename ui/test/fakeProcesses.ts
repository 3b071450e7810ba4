// A stand-in for the host's process service and the tools' readiness
// commands, for tests. Spawned processes are driven by the test: it prints
// lines and ends them; a kill only marks the process (the test decides when
// the killed process ends, as a real one takes a moment).
//
// Use beside the host double:
//   const host = createHostDouble();
//   const procs = createFakeProcesses();
//   vi.mocked(invoke).mockImplementation(withProcesses(host, procs));
import type { Channel } from "../host/core";
import { HostError, encodeMessage } from "../host/core";
import type { ProcessExit, ProcessMessage, ProcessOutput } from "../host/process";
import type { HostDouble } from "./hostDouble";

export interface FakeRun {
  program: string;
  args: string[];
  pid: number;
  killed: boolean;
  ended: boolean;
  stdout(...lines: string[]): void;
  stderr(...lines: string[]): void;
  /** Ends the process: "Terminated" with the code (null and signal 9 for a kill). */
  exit(code: number | null, signal?: number | null): void;
  /** Ends the stream with an "Error" message. */
  fail(message: string): void;
}

type Answer<T> = T | Promise<T>;

export interface FakeProcesses {
  /** Spawned processes, in order. */
  runs: FakeRun[];
  /** Programs run to completion, in order. */
  executed: { program: string; args: string[] }[];
  /** Calls of the readiness commands, by name. */
  ensured: string[];
  /** What a run to completion answers (default: code 0, no output). */
  onExecute: (program: string, args: string[]) => Answer<ProcessOutput>;
  /** Called for each new spawned process once its id is handed out. */
  onSpawn: (run: FakeRun) => void;
  /** When set, spawning is refused with this message. */
  refuseSpawn: string | null;
  /** Holds back the spawn answers until `releaseSpawns` (the process is not started yet). */
  holdSpawns: boolean;
  releaseSpawns(): void;
  /** What a readiness command answers (default: the tool's path). */
  onEnsure: (command: string) => Answer<string>;
  /** The `invoke` part for process.* and ensure_* commands; undefined for others. */
  handle(cmd: string, args: Record<string, unknown>, channel?: Channel<unknown>): Promise<unknown> | undefined;
}

export function createFakeProcesses(): FakeProcesses {
  let nextPid = 1000;
  const live = new Map<number, FakeRun>();
  let held: (() => void)[] = [];

  const fake: FakeProcesses = {
    runs: [],
    executed: [],
    ensured: [],
    onExecute: () => ({ code: 0, signal: null, stdout: "", stderr: "" }),
    onSpawn: () => {},
    refuseSpawn: null,
    holdSpawns: false,
    releaseSpawns() {
      const waiting = held;
      held = [];
      fake.holdSpawns = false;
      for (const release of waiting) release();
    },
    onEnsure: (command) => `/local/bin/${command === "ensure_ffmpeg" ? "ffmpeg" : "yt-dlp"}`,
    handle(cmd, args, channel) {
      switch (cmd) {
        case "ensure_yt_dlp":
        case "ensure_ffmpeg":
          fake.ensured.push(cmd);
          return Promise.resolve().then(() => fake.onEnsure(cmd));
        case "process.execute": {
          const program = String(args["program"]);
          const list = args["args"] as string[];
          fake.executed.push({ program, args: list });
          return Promise.resolve().then(() => fake.onExecute(program, list));
        }
        case "process.spawn":
          return spawn(args, channel);
        case "process.kill": {
          const run = live.get(Number(args["pid"]));
          if (!run) return Promise.reject(new HostError(`no running process with id ${String(args["pid"])}`));
          run.killed = true;
          return Promise.resolve(null);
        }
        default:
          return undefined;
      }
    },
  };

  async function spawn(args: Record<string, unknown>, channel?: Channel<unknown>): Promise<number> {
    if (!channel) throw new HostError("spawn needs a channel for the process output");
    if (fake.refuseSpawn !== null) throw new HostError(fake.refuseSpawn);
    if (fake.holdSpawns) await new Promise<void>((release) => held.push(release));
    const send = (message: ProcessMessage) => {
      if (run.ended) throw new Error("the fake process has already ended");
      // As the host sends it: a batch handed to the page.
      window.__harmonelaPush!(encodeMessage([{ t: "c", id: channel.id, m: message }]));
    };
    const end = (message: ProcessMessage) => {
      send(message);
      run.ended = true;
      live.delete(run.pid);
    };
    const run: FakeRun = {
      program: String(args["program"]),
      args: args["args"] as string[],
      pid: nextPid++,
      killed: false,
      ended: false,
      stdout: (...lines) => lines.forEach((payload) => send({ event: "Stdout", payload })),
      stderr: (...lines) => lines.forEach((payload) => send({ event: "Stderr", payload })),
      exit: (code, signal = code === null ? 9 : null) => end({ event: "Terminated", payload: { code, signal } as ProcessExit }),
      fail: (payload) => end({ event: "Error", payload }),
    };
    live.set(run.pid, run);
    fake.runs.push(run);
    fake.onSpawn(run);
    return run.pid;
  }

  return fake;
}

/** One `invoke` for the host double's files and paths and the fake's processes. */
export function withProcesses(host: HostDouble, procs: FakeProcesses) {
  return <T>(cmd: string, args: Record<string, unknown> = {}, options: { channel?: Channel<unknown> } = {}): Promise<T> => {
    const answer = procs.handle(cmd, args, options.channel);
    return (answer ?? host.invoke<T>(cmd, args)) as Promise<T>;
  };
}
