import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostError, invoke } from "../host/core";
import { createFakeProcesses, withProcesses } from "../test/fakeProcesses";
import type { FakeProcesses, FakeRun } from "../test/fakeProcesses";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";
import type { Result } from "../common/result";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const SONG = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
const OTHER = "7d1e2f3a-4b5c-4d6e-9f70-8192a3b4c5d6";
const URL_ = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

let host: HostDouble;
let procs: FakeProcesses;
let dl: typeof import("./download");
let audio: string;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  vi.useFakeTimers();
  host = createHostDouble();
  procs = createFakeProcesses();
  vi.mocked(invoke).mockImplementation(withProcesses(host, procs));
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.resetModules();
  dl = await import("./download");
  audio = nodePath.join(host.dir("AppLocalData"), "audio");
});

afterEach(() => {
  vi.useRealTimers();
  host.dispose();
  vi.restoreAllMocks();
});

/** The tool writes files where it was told to: the job's own folder (made again if gone, as the tool does). */
function write(...names: string[]): void {
  const jobDir = nodePath.dirname(String(procs.runs.at(-1)!.args[8]));
  nodeFs.mkdirSync(jobDir, { recursive: true });
  for (const name of names) nodeFs.writeFileSync(nodePath.join(jobDir, name), "new");
}

/** A file the song already had in the audio folder before the job. */
function had(name: string, content = "old"): void {
  nodeFs.mkdirSync(audio, { recursive: true });
  nodeFs.writeFileSync(nodePath.join(audio, name), content);
}

const left = () => (nodeFs.existsSync(audio) ? nodeFs.readdirSync(audio).sort() : []);

/** Starts a job and lets it reach its process. */
async function started(url = URL_) {
  const seen: number[] = [];
  let outcome: Result<string> | undefined;
  const job = dl.startDownload(SONG, url, (p) => seen.push(p));
  void job.promise.then((r) => (outcome = r));
  await vi.advanceTimersByTimeAsync(0);
  return { job, seen, outcome: () => outcome, run: procs.runs[0] as FakeRun };
}

describe("a download job", () => {
  it("runs yt-dlp on the stored link into the audio folder and completes with the file", async () => {
    const { job, run } = await started();
    expect(run.program).toBe("yt-dlp");
    expect(run.args).toEqual([
      "--ignore-config",
      "--no-playlist",
      "-f",
      "bestaudio[ext=m4a]/bestaudio",
      "--newline",
      "--socket-timeout",
      "10",
      "-o",
      // A folder of the job's own, never beside the song's file.
      expect.stringMatching(new RegExp(`^${audio}/${SONG}\\.job\\.[a-z0-9]+-\\d+/${SONG}\\.%\\(ext\\)s$`)),
      "--",
      URL_,
    ]);
    expect(procs.ensured).toEqual(["ensure_yt_dlp"]);
    write(`${SONG}.m4a`);
    run.exit(0);
    expect(await job.promise).toEqual({ ok: true, value: nodePath.join(audio, `${SONG}.m4a`) });
    await job.done;
    expect(left()).toEqual([`${SONG}.m4a`]);
  });

  it("shows a progress that rises by itself, follows the tool's percentage, never falls and stops below 1", async () => {
    const { job, seen, run } = await started();
    await vi.advanceTimersByTimeAsync(1500);
    // A report every 150 ms, on the time floor.
    expect(seen).toHaveLength(10);
    expect(seen[9]).toBeCloseTo(0.5 * (1 - Math.exp(-1.5 / 2.5)), 6);
    await vi.advanceTimersByTimeAsync(1050);
    // About a third after 2.5 s.
    expect(seen.at(-1)).toBeCloseTo(0.5 * (1 - Math.exp(-2.55 / 2.5)), 6);

    run.stdout("[download]  81.3% of  3.52MiB at  1.2MiB/s ETA 00:01 (frag 3/5 40%)");
    expect(seen.at(-1)).toBeCloseTo(0.813, 6);
    run.stdout("[download]  10.0% of  3.52MiB", "[info] no percentage here");
    await vi.advanceTimersByTimeAsync(300);
    expect(seen.at(-1)).toBeCloseTo(0.813, 6);
    run.stdout("[download] 100% of 3.52MiB");
    expect(seen.at(-1)).toBe(0.99);
    expect(seen.every((p, i) => i === 0 || p >= seen[i - 1]!)).toBe(true);

    write(`${SONG}.m4a`);
    run.exit(0);
    await job.promise;
    expect(seen.at(-1)).toBe(1);
    const count = seen.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toHaveLength(count);
  });

  it("without any percentage stays below one half", async () => {
    const { seen } = await started();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen.at(-1)).toBeGreaterThan(0.49);
    expect(seen.at(-1)).toBeLessThan(0.5);
  });

  it.each([
    {
      name: "exit code not 0: everything the job wrote removed",
      files: [`${SONG}.m4a.part`, `${SONG}.f140.m4a`],
      end: (r: FakeRun) => (r.stderr("ERROR: HTTP Error 403"), r.exit(1)),
      error: "Falha ao baixar o áudio. Tente novamente.",
      left: [],
      log: ["[startDownload] yt-dlp saiu com código 1:", "[download] 5% x\nERROR: HTTP Error 403\n"],
    },
    {
      name: "ended by a signal",
      files: [`${SONG}.m4a.part`],
      end: (r: FakeRun) => r.exit(null, 15),
      error: "Falha ao baixar o áudio. Tente novamente.",
      left: [],
      log: ["[startDownload] yt-dlp saiu com código null:", "[download] 5% x\n"],
    },
    {
      name: "exit 0 with only a partial file",
      files: [`${SONG}.m4a.part`],
      end: (r: FakeRun) => r.exit(0),
      error: "Falha ao baixar o áudio. Tente novamente.",
      left: [],
      log: ["[startDownload] arquivo final não encontrado após download bem-sucedido"],
    },
    {
      name: "a failed read of the process",
      files: [],
      end: (r: FakeRun) => r.fail("failed to read the process output"),
      error: "Não foi possível iniciar o download: failed to read the process output",
      left: [],
      log: ["[startDownload] erro ao iniciar processo:", "failed to read the process output"],
    },
  ])("fails on $name", async ({ files, end, error, left: remaining, log }) => {
    const { job, run } = await started();
    write(...files);
    run.stdout("[download] 5% x");
    end(run);
    expect(await job.promise).toEqual({ ok: false, error });
    await job.done;
    expect(left()).toEqual(remaining);
    expect(errors).toHaveBeenCalledWith(...log);
  });

  it.each([
    ["a short link", "https://youtu.be/dQw4w9WgXcQ?si=x"],
    ["a watch link inside a playlist, on the mobile site", "http://m.youtube.com/watch?list=PL1&v=dQw4w9WgXcQ&index=2"],
  ])("gives the tool the watch page rebuilt from a stored %s", async (_name, stored) => {
    const job = dl.startDownload(SONG, stored, () => {});
    await vi.waitFor(() => expect(procs.runs).toHaveLength(1));
    expect(procs.runs[0]!.args.at(-1)).toBe(URL_);
    procs.runs[0]!.exit(1);
    await job.done;
  });

  it.each([
    ["a link to another site", "https://example.com/watch?v=dQw4w9WgXcQ", "URL inválida: apenas links do YouTube são aceitos"],
    ["a link the tool would read as another host", "https://www.youtube.com\\@evil.example/watch?v=dQw4w9WgXcQ", "URL inválida. Cole o link completo do YouTube."],
    ["a playlist", "https://www.youtube.com/playlist?list=PL1", "Não foi possível identificar o vídeo. Verifique se o link é válido e tente novamente."],
    ["an option in place of a link", "--exec=touch /tmp/x", "URL inválida. Cole o link completo do YouTube."],
  ])("refuses %s before anything runs", async (_name, url, error) => {
    const job = dl.startDownload(SONG, url, () => {});
    expect(await job.promise).toEqual({ ok: false, error });
    await job.done;
    expect(procs.ensured).toEqual([]);
    expect(procs.runs).toEqual([]);
  });

  it("passes on a refused start and a failed provisioning as they came", async () => {
    procs.refuseSpawn = "program not allowed on the configured shell scope: yt-dlp";
    const refused = dl.startDownload(SONG, URL_, () => {});
    expect(await refused.promise).toEqual({
      ok: false,
      error: "Não foi possível iniciar o download: program not allowed on the configured shell scope: yt-dlp",
    });
    expect(errors.mock.calls[0]?.[0]).toBe("[startDownload] spawn() rejeitado:");

    vi.resetModules();
    dl = await import("./download");
    procs.onEnsure = () => {
      throw new HostError("falha de rede ao baixar yt-dlp: offline");
    };
    const unprovisioned = dl.startDownload(SONG, URL_, () => {});
    expect(await unprovisioned.promise).toEqual({ ok: false, error: "falha de rede ao baixar yt-dlp: offline" });
  });

  it("gives up after three minutes: kills the process and removes its files, also those written while dying", async () => {
    const { job, run, outcome } = await started();
    write(`${SONG}.m4a.part`);
    await vi.advanceTimersByTimeAsync(179_999);
    expect(run.killed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(run.killed).toBe(true);
    expect(outcome()).toEqual({ ok: false, error: "O download demorou demais. Verifique sua conexão e tente novamente." });
    expect(left()).toEqual([]);

    let over = false;
    void job.done.then(() => (over = true));
    write(`${SONG}.m4a.part-Frag9`);
    await vi.advanceTimersByTimeAsync(0);
    expect(over).toBe(false);
    run.exit(null);
    await job.done;
    expect(left()).toEqual([]);
  });

  it("cancelled while downloading: kills the process, then removes its files and fails with canceled", async () => {
    const { job, run } = await started();
    write(`${SONG}.m4a.part`);
    job.cancel();
    expect(run.killed).toBe(true);
    run.exit(null);
    expect(await job.promise).toEqual({ ok: false, error: "canceled" });
    expect(left()).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });

  it("cancelled while the process is being started: kills it as soon as it runs", async () => {
    procs.holdSpawns = true;
    const job = dl.startDownload(SONG, URL_, () => {});
    await vi.advanceTimersByTimeAsync(0);
    job.cancel();
    procs.releaseSpawns();
    await vi.advanceTimersByTimeAsync(0);
    const run = procs.runs[0]!;
    expect(run.killed).toBe(true);
    run.exit(null);
    expect(await job.promise).toEqual({ ok: false, error: "canceled" });
  });

  it("cancelled while the tool is being provisioned: starts no process", async () => {
    let provide!: (path: string) => void;
    procs.onEnsure = () => new Promise((resolve) => (provide = resolve));
    const job = dl.startDownload(SONG, URL_, () => {});
    await vi.advanceTimersByTimeAsync(0);
    job.cancel();
    provide("/local/bin/yt-dlp");
    expect(await job.promise).toEqual({ ok: false, error: "canceled" });
    await job.done;
    expect(procs.runs).toEqual([]);
  });
});

describe("a song that already has its file", () => {
  const settle = async (job: { done: Promise<void> }) => {
    await vi.advanceTimersByTimeAsync(0);
    await job.done;
  };
  const content = (name: string) => nodeFs.readFileSync(nodePath.join(audio, name), "utf8");

  it.each([
    { name: "fails", end: (r: FakeRun) => r.exit(1), error: "Falha ao baixar o áudio. Tente novamente." },
    {
      name: "fails for a full disk",
      end: (r: FakeRun) => (r.stderr("ERROR: unable to write data: [Errno 28] No space left on device"), r.exit(1)),
      error: "Sem espaço no disco. Libere espaço e tente de novo.",
    },
    { name: "ends with no audio", end: (r: FakeRun) => r.exit(0), error: "Falha ao baixar o áudio. Tente novamente." },
    { name: "is cancelled", end: (r: FakeRun, job: { cancel(): void }) => (job.cancel(), r.exit(null)), error: "canceled" },
    {
      name: "runs out of time",
      end: async (r: FakeRun) => (await vi.advanceTimersByTimeAsync(180_000), r.exit(null)),
      error: "O download demorou demais. Verifique sua conexão e tente novamente.",
    },
  ])("keeps it untouched when a new download $name, and removes only what the job wrote", async ({ end, error }) => {
    had(`${SONG}.m4a`);
    const { job, run } = await started();
    write(`${SONG}.m4a.part`, `${SONG}.m4a.part-Frag1`);
    await end(run, job);
    expect(await job.promise).toEqual({ ok: false, error });
    await settle(job);
    expect(left()).toEqual([`${SONG}.m4a`]);
    expect(content(`${SONG}.m4a`)).toBe("old");
  });

  it("is replaced, whatever its extension, once a new download is complete", async () => {
    had(`${SONG}.webm`);
    had(`${SONG}.m4a`);
    const { job, run } = await started();
    write(`${SONG}.m4a`);
    run.exit(0);
    expect(await job.promise).toEqual({ ok: true, value: nodePath.join(audio, `${SONG}.m4a`) });
    await settle(job);
    expect(left()).toEqual([`${SONG}.m4a`]);
    expect(content(`${SONG}.m4a`)).toBe("new");
  });

  it("a job folder left by an earlier run of the application is cleared; other songs' entries are not", async () => {
    const stale = nodePath.join(audio, `${SONG}.job.oldrun-3`);
    nodeFs.mkdirSync(stale, { recursive: true });
    nodeFs.writeFileSync(nodePath.join(stale, `${SONG}.m4a.part`), "x");
    had(`${OTHER}.m4a.part`);
    const { job, run } = await started();
    expect(nodeFs.existsSync(stale)).toBe(false);
    run.exit(1);
    await settle(job);
    expect(left()).toEqual([`${OTHER}.m4a.part`]);
  });
});
