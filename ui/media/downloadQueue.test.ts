import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { createFakeProcesses, withProcesses } from "../test/fakeProcesses";
import type { FakeProcesses, FakeRun } from "../test/fakeProcesses";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const A = "aaaaaaaa-0000-4000-8000-000000000001";
const B = "bbbbbbbb-0000-4000-8000-000000000002";
const C = "cccccccc-0000-4000-8000-000000000003";
const url = (song: string) => `https://youtu.be/${song.slice(0, 8)}xyz`;
// What the tool is given for that stored link.
const watched = (song: string) => `https://www.youtube.com/watch?v=${song.slice(0, 8)}xyz`;

let host: HostDouble;
let procs: FakeProcesses;
let q: typeof import("./downloadQueue");
let audio: string;
let completed: string[];
let canceled: string[];

beforeEach(async () => {
  vi.useFakeTimers();
  host = createHostDouble();
  procs = createFakeProcesses();
  vi.mocked(invoke).mockImplementation(withProcesses(host, procs));
  vi.spyOn(console, "error").mockImplementation(() => {});
  // The queue lives for a run: each test is a new run.
  vi.resetModules();
  q = await import("./downloadQueue");
  audio = nodePath.join(host.dir("AppLocalData"), "audio");
  completed = [];
  canceled = [];
  q.useDownloadQueue.getState().subscribeCompleted((id) => completed.push(id));
  q.useDownloadQueue.getState().subscribeCanceled((id) => canceled.push(id));
});

afterEach(() => {
  vi.useRealTimers();
  host.dispose();
  vi.restoreAllMocks();
});

const queue = () => q.useDownloadQueue.getState();
const states = () => Object.fromEntries(Object.entries(queue().byId).map(([id, e]) => [id, e.state]));
const settle = () => vi.advanceTimersByTimeAsync(0);

/** Files the songs had in the audio folder before any job. */
function write(...names: string[]): void {
  nodeFs.mkdirSync(audio, { recursive: true });
  for (const name of names) nodeFs.writeFileSync(nodePath.join(audio, name), "x");
}
// The audio folder's own files; a running job's folder is that job's.
const left = () => (nodeFs.existsSync(audio) ? nodeFs.readdirSync(audio).filter((n) => !n.includes(".job.")).sort() : []);
const jobFolders = () => (nodeFs.existsSync(audio) ? nodeFs.readdirSync(audio).filter((n) => n.includes(".job.")) : []);

/** The run fetching `song`'s link. */
function runOf(song: string): FakeRun | undefined {
  return procs.runs.filter((r) => r.args.at(-1) === watched(song)).at(-1);
}

/** Where a run's tool writes: its job's own folder. */
const jobDirOf = (run: FakeRun) => nodePath.dirname(String(run.args[8]));

/** The tool of `song`'s latest run writes these files. */
function toolWrites(song: string, ...names: string[]): void {
  const dir = jobDirOf(runOf(song)!);
  nodeFs.mkdirSync(dir, { recursive: true });
  for (const name of names) nodeFs.writeFileSync(nodePath.join(dir, name), "x");
}

async function finish(song: string): Promise<void> {
  toolWrites(song, `${song}.m4a`);
  runOf(song)!.exit(0);
  await settle();
}

describe("the download queue", () => {
  it("runs one job at a time in queue order and tells when each song is done", async () => {
    for (const song of [A, B, C]) queue().enqueue(song, url(song));
    await settle();
    expect(states()).toEqual({ [A]: "downloading", [B]: "queued", [C]: "queued" });
    expect(procs.runs).toHaveLength(1);

    await finish(A);
    expect(completed).toEqual([A]);
    expect(states()).toEqual({ [B]: "downloading", [C]: "queued" });
    await finish(B);
    await finish(C);
    expect(completed).toEqual([A, B, C]);
    expect(queue().byId).toEqual({});
  });

  it("ignores a song already queued or downloading and queues a song in error again in its place", async () => {
    queue().enqueue(A, url(A));
    queue().enqueue(B, url(B));
    queue().enqueue(A, "https://youtu.be/other00000");
    queue().enqueue(B, "https://youtu.be/other00000");
    await settle();
    expect(queue().byId[B]!.youtubeUrl).toBe(url(B));

    // Exit 0 with only a partial file.
    toolWrites(A, `${A}.m4a.part`);
    runOf(A)!.exit(0);
    await settle();
    expect(queue().byId[A]).toMatchObject({ state: "error", error: "Falha ao baixar o áudio. Tente novamente." });
    expect(q.downloadViewOf(queue().byId[A])).toEqual({ kind: "error", message: "Falha ao baixar o áudio. Tente novamente." });
    expect(completed).toEqual([]);

    queue().enqueue(A, url(A));
    expect(Object.keys(queue().byId)).toEqual([A, B]);
    expect(queue().byId[A]).toEqual({ state: "queued", progress: 0, youtubeUrl: url(A), lane: "hand" });
    await finish(B);
    expect(states()).toEqual({ [A]: "downloading" });
  });

  it("stores only rising progress of the active job", async () => {
    queue().enqueue(A, url(A));
    await settle();
    await vi.advanceTimersByTimeAsync(1500);
    const p = queue().byId[A]!.progress;
    expect(p).toBeGreaterThan(0.2);
    runOf(A)!.stdout("[download]  62.0% of 3MiB");
    expect(queue().byId[A]!.progress).toBeCloseTo(0.62, 6);
    expect(q.downloadViewOf(queue().byId[A])).toEqual({ kind: "downloading", progress: queue().byId[A]!.progress });
  });

  it("cancelling the downloading song of three starts the second at once; the first job's end does not start the third", async () => {
    for (const song of [A, B, C]) queue().enqueue(song, url(song));
    await settle();
    toolWrites(A, `${A}.m4a.part`);
    const first = runOf(A)!;

    queue().cancel(A);
    expect(first.killed).toBe(true);
    expect(canceled).toEqual([A]);
    await settle();
    expect(states()).toEqual({ [B]: "downloading", [C]: "queued" });
    expect(runOf(B)).toBeDefined();

    first.exit(null);
    await settle();
    expect(states()).toEqual({ [B]: "downloading", [C]: "queued" });
    expect(procs.runs).toHaveLength(2);
    expect(left()).toEqual([]);
    expect(nodeFs.existsSync(jobDirOf(first))).toBe(false);

    await finish(B);
    expect(states()).toEqual({ [C]: "downloading" });
    expect(completed).toEqual([B]);
  });

  it("a cancel before the process started kills it when it starts and records no error", async () => {
    procs.holdSpawns = true;
    queue().enqueue(A, url(A));
    await settle();
    queue().cancel(A);
    procs.releaseSpawns();
    await settle();
    const run = runOf(A)!;
    expect(run.killed).toBe(true);
    run.exit(null);
    await settle();
    expect(queue().byId).toEqual({});
    expect(canceled).toEqual([A]);
  });

  it("removes a queued song's entry and keeps the audio file the song already had", async () => {
    queue().enqueue(A, url(A));
    queue().enqueue(B, url(B));
    write(`${B}.m4a`);
    queue().cancel(B);
    await settle();
    expect(states()).toEqual({ [A]: "downloading" });
    expect(left()).toEqual([`${B}.m4a`]);
    expect(canceled).toEqual([B]);
  });

  it("a song cancelled and queued again at once waits for the old job, whose end and reports stay its own", async () => {
    queue().enqueue(A, url(A));
    await settle();
    const old = runOf(A)!;
    toolWrites(A, `${A}.m4a.part`);
    queue().cancel(A);
    queue().enqueue(A, url(A));
    await vi.advanceTimersByTimeAsync(1500);
    // The old job's timer reports go nowhere; the new job has not started.
    expect(queue().byId[A]).toEqual({ state: "queued", progress: 0, youtubeUrl: url(A), lane: "hand" });
    expect(procs.runs).toHaveLength(1);

    old.exit(null);
    await settle();
    expect(procs.runs).toHaveLength(2);
    expect(queue().byId[A]!.state).toBe("downloading");
    const fresh = procs.runs[1]!;
    toolWrites(A, `${A}.m4a.part`);
    await vi.advanceTimersByTimeAsync(300);
    // The old job took only its own folder with it.
    expect(jobFolders()).toEqual([nodePath.basename(jobDirOf(fresh))]);
    nodeFs.renameSync(nodePath.join(jobDirOf(fresh), `${A}.m4a.part`), nodePath.join(jobDirOf(fresh), `${A}.m4a`));
    fresh.exit(0);
    await settle();
    expect(completed).toEqual([A]);
    expect(left()).toEqual([`${A}.m4a`]);
    expect(jobFolders()).toEqual([]);
  });

  it("the outcome of a job cancelled after its process ended does not land on the song queued again", async () => {
    queue().enqueue(A, url(A));
    await settle();
    toolWrites(A, `${A}.m4a`);
    runOf(A)!.exit(0);
    queue().cancel(A);
    queue().enqueue(A, url(A));
    await settle();
    expect(completed).toEqual([]);
    expect(queue().byId[A]!.state).toBe("downloading");
    expect(procs.runs).toHaveLength(2);
  });

  it("unsubscribes listeners", async () => {
    const seen: string[] = [];
    const stop = queue().subscribeCanceled((id) => seen.push(id));
    queue().cancel(A);
    stop();
    queue().cancel(B);
    expect(seen).toEqual([A]);
    expect(canceled).toEqual([A, B]);
  });
});

describe("the two lanes", () => {
  const song = (n: number) => `${String(n).padStart(8, "0")}-0000-4000-8000-000000000000`;
  // The songs whose process started, in order.
  const started = () => procs.runs.map((r) => String(r.args.at(-1)).slice(-11, -3));

  it("a song the member queues starts next even with ten automatic ones waiting; each lane keeps its order", async () => {
    for (let n = 1; n <= 10; n++) queue().enqueueAuto(song(n), url(song(n)));
    await settle();
    queue().enqueue(A, url(A));
    queue().enqueue(B, url(B));
    for (const s of [song(1), A, B, song(2)]) await finish(s);
    expect(started()).toEqual([song(1), A, B, song(2), song(3)].map((s) => s.slice(0, 8)));
    expect(queue().byId[song(3)]).toMatchObject({ state: "downloading", lane: "auto" });
  });

  it("the member's request lifts a waiting automatic entry; an automatic request never touches an existing entry", async () => {
    queue().enqueueAuto(A, url(A));
    queue().enqueueAuto(B, url(B));
    queue().enqueueAuto(C, url(C));
    await settle();
    queue().enqueue(C, url(C));
    expect(queue().byId[C]).toMatchObject({ state: "queued", lane: "hand" });
    await finish(A);
    expect(states()).toEqual({ [B]: "queued", [C]: "downloading" });

    // Failed by hand: the entry stays in error, not queued again automatically.
    runOf(C)!.exit(1);
    await settle();
    queue().enqueueAuto(C, url(C));
    expect(queue().byId[C]).toMatchObject({ state: "error", lane: "hand" });
  });

  it("withdrawing leaves the running automatic download and every hand entry, and tells no cancel listener", async () => {
    queue().enqueueAuto(A, url(A));
    queue().enqueueAuto(B, url(B));
    queue().enqueue(C, url(C));
    write(`${B}.m4a.part`);
    await settle();
    queue().withdrawAuto();
    expect(states()).toEqual({ [A]: "downloading", [C]: "queued" });
    expect(canceled).toEqual([]);
    expect(left()).toEqual([`${B}.m4a.part`]);
    await finish(A);
    expect(completed).toEqual([A]);
    expect(states()).toEqual({ [C]: "downloading" });
  });
});
