import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { createFakeProcesses, withProcesses, type FakeProcesses } from "../test/fakeProcesses";
import { createHostDouble, type HostDouble } from "../test/hostDouble";
import { parseEbur128Summary } from "./loudness";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

// What ffmpeg 5.1 prints for a six-second tone (running lines shortened).
const TONE_OUTPUT = `Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'tone.m4a':
[Parsed_ebur128_0 @ 0x55d24ad59b00] t: 5.89998    TARGET:-23 LUFS    M: -17.6 S: -17.5     I: -17.6 LUFS       LRA:   0.2 LU  FTPK: -11.9 dBFS  TPK: -10.6 dBFS
[Parsed_ebur128_0 @ 0x55d24ad59b00] t: 5.99998    TARGET:-23 LUFS    M: -17.5 S: -17.5     I: -17.6 LUFS       LRA:   0.2 LU  FTPK: -11.6 dBFS  TPK: -10.6 dBFS
video:0kB audio:522kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown
[Parsed_ebur128_0 @ 0x55d24ad59b00] Summary:

  Integrated loudness:
    I:         -17.6 LUFS
    Threshold: -27.6 LUFS

  Loudness range:
    LRA:         0.2 LU
    Threshold: -37.6 LUFS
    LRA low:   -17.7 LUFS
    LRA high:  -17.5 LUFS

  True peak:
    Peak:      -10.6 dBFS
`;

const summary = (i: string, peak: string) =>
  `[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         ${i} LUFS\n    Threshold: -70.0 LUFS\n\n  True peak:\n    Peak:      ${peak} dBFS\n`;

describe("parseEbur128Summary", () => {
  it.each([
    ["the summary, not the running lines", TONE_OUTPUT, { integratedLufs: -17.6, truePeakDbtp: -10.6 }],
    ["a clipped master", summary("-7.9", "1.3"), { integratedLufs: -7.9, truePeakDbtp: 1.3 }],
    ["digital silence: the peak kept at its floor", summary("-70.0", "-inf"), { integratedLufs: -70, truePeakDbtp: -200 }],
    ["no summary (ffmpeg stopped early)", TONE_OUTPUT.slice(0, TONE_OUTPUT.indexOf("Summary:")), null],
    ["no true peak (another filter setting)", TONE_OUTPUT.slice(0, TONE_OUTPUT.indexOf("True peak:")), null],
    ["an unreadable figure", summary("abc", "-1.0"), null],
  ])("%s", (_name, output, expected) => {
    expect(parseEbur128Summary(output)).toEqual(expected);
  });
});

// The background work, on the host double (a real database with the
// migrations) and fake tools. Each test takes fresh modules: one run of the
// application each.
describe("measuring", () => {
  let host: HostDouble;
  let procs: FakeProcesses;
  let audioDir: string;
  let mod: typeof import("./loudness");
  let store: typeof import("./audioStore");
  let online: typeof import("../data/online");
  let stop: (() => void) | null = null;
  // Executions of ffmpeg running at this moment, and the most at once.
  let runningNow = 0;
  let mostAtOnce = 0;

  const SONGS = ["a", "b", "c"].map((c) => `${c.repeat(8)}-0000-4000-8000-000000000000`);
  // The fake ffmpeg reads its level from the file: "level -20.0".
  const write = (songId: string, level: string, ext = "m4a") => {
    const path = nodePath.join(audioDir, `${songId}.${ext}`);
    nodeFs.writeFileSync(path, `level ${level}`);
    return path;
  };
  const rows = () =>
    host.database().prepare("SELECT song_id, file_size, integrated_lufs, true_peak_dbtp FROM song_loudness ORDER BY song_id").all();
  const ffmpegRuns = () => procs.executed.filter((e) => e.program === "ffmpeg");

  async function freshRun(): Promise<void> {
    vi.resetModules();
    store = await import("./audioStore");
    mod = await import("./loudness");
    online = await import("../data/online");
  }

  beforeEach(async () => {
    host = createHostDouble();
    procs = createFakeProcesses();
    vi.mocked(invoke).mockImplementation(withProcesses(host, procs));
    audioDir = nodePath.join(host.dir("AppLocalData"), "audio");
    nodeFs.mkdirSync(audioDir, { recursive: true });
    runningNow = 0;
    mostAtOnce = 0;
    procs.onExecute = async (_program, args) => {
      runningNow++;
      mostAtOnce = Math.max(mostAtOnce, runningNow);
      await new Promise((r) => setTimeout(r, 20));
      runningNow--;
      const level = nodeFs.readFileSync(args[4]!, "utf8").split(" ")[1]!;
      return { code: 0, signal: null, stdout: "", stderr: summary(level, "-3.0") };
    };
    await freshRun();
    const db = await (await import("../data/db")).getDb();
    for (const id of SONGS)
      await db.execute("INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, updated_at) VALUES (?, 'o', 'u', 't', 'a', 'c', 'u')", [id]);
  });

  afterEach(() => {
    stop?.();
    stop = null;
    host.dispose();
  });

  it("measures a download once it lands, keeps it by song and file, and measures a changed file again", async () => {
    stop = mod.startLoudnessWork(0);
    const [song] = SONGS as [string];
    const first = write(song, "-20.0");
    store.reportAudioChange({ kind: "written", songId: song });
    await vi.waitFor(() => expect(rows()).toHaveLength(1));
    expect(rows()).toEqual([{ song_id: song, file_size: 11, integrated_lufs: -20, true_peak_dbtp: -3 }]);
    expect(procs.ensured).toEqual(["ensure_ffmpeg"]);
    expect(ffmpegRuns()).toEqual([{ program: "ffmpeg", args: mod.analysisArgs(first) }]);
    expect(await mod.loudnessOf(song, first)).toEqual({ integratedLufs: -20, truePeakDbtp: -3 });

    // Another file for the song, put there behind the application's back:
    // the answer comes at once from what is known, the file is checked right
    // after, and the measurement is taken back and made again.
    const stale: string[] = [];
    mod.subscribeLoudnessStale((id) => stale.push(id));
    const second = write(song, "-9.25", "webm");
    nodeFs.rmSync(first);
    expect(await mod.loudnessOf(song, second)).toEqual({ integratedLufs: -20, truePeakDbtp: -3 });
    await vi.waitFor(() => expect(stale).toEqual([song]));
    await vi.waitFor(() => expect(rows()).toEqual([{ song_id: song, file_size: 11, integrated_lufs: -9.25, true_peak_dbtp: -3 }]));
    expect(await mod.loudnessOf(song, second)).toEqual({ integratedLufs: -9.25, truePeakDbtp: -3 });
    expect(ffmpegRuns()).toHaveLength(2);

    // A download that lands forgets the old measurement at once.
    const third = write(song, "-30.5");
    nodeFs.rmSync(second);
    store.reportAudioChange({ kind: "written", songId: song });
    expect(await mod.loudnessOf(song, third)).toBeNull();
    await vi.waitFor(() => expect(rows()).toEqual([{ song_id: song, file_size: 11, integrated_lufs: -30.5, true_peak_dbtp: -3 }]));
    expect(stale).toEqual([song]);
  });

  it("measures the songs on disk one at a time after the start, and none again in a later run", async () => {
    write(SONGS[0]!, "-10.0");
    write(SONGS[1]!, "-20.0");
    write(SONGS[2]!, "-30.0");
    stop = mod.startLoudnessWork(50);
    await new Promise((r) => setTimeout(r, 30));
    expect(procs.ensured).toEqual([]);
    await vi.waitFor(() => expect(rows()).toHaveLength(3));
    expect(rows().map((r) => (r as { integrated_lufs: number }).integrated_lufs)).toEqual([-10, -20, -30]);
    expect(mostAtOnce).toBe(1);
    expect(procs.ensured).toEqual(["ensure_ffmpeg"]);
    stop();

    // The next start: every file is the one measured; ffmpeg is not even asked for.
    await freshRun();
    procs.ensured.length = 0;
    procs.executed.length = 0;
    stop = mod.startLoudnessWork(0);
    await new Promise((r) => setTimeout(r, 100));
    expect(procs.ensured).toEqual([]);
    expect(ffmpegRuns()).toEqual([]);
    expect(await mod.loudnessOf(SONGS[1]!, nodePath.join(audioDir, `${SONGS[1]}.m4a`))).toEqual({ integratedLufs: -20, truePeakDbtp: -3 });
  });

  it("offline without ffmpeg nothing fails; the songs are measured when the network returns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    procs.onEnsure = () => Promise.reject(new Error("falha de rede ao baixar ffmpeg: sem rede"));
    online.useOnlineStore.setState({ online: false });
    const path = write(SONGS[0]!, "-14.0");
    stop = mod.startLoudnessWork(0);
    await vi.waitFor(() => expect(procs.ensured).toEqual(["ensure_ffmpeg"]));
    expect(await mod.loudnessOf(SONGS[0]!, path)).toBeNull();
    await new Promise((r) => setTimeout(r, 50));
    expect(ffmpegRuns()).toEqual([]);
    // Asked once per outage, not once per song or per look.
    expect(procs.ensured).toEqual(["ensure_ffmpeg"]);

    procs.onEnsure = () => "/local/bin/ffmpeg";
    online.useOnlineStore.setState({ online: true });
    await vi.waitFor(() => expect(rows()).toHaveLength(1));
    expect(procs.ensured).toEqual(["ensure_ffmpeg", "ensure_ffmpeg"]);
    warn.mockRestore();
  });

  it("waits while a hold says so (an export, a song starting)", async () => {
    let held = true;
    mod.holdLoudnessWork(() => held);
    write(SONGS[0]!, "-12.0");
    stop = mod.startLoudnessWork(0);
    await new Promise((r) => setTimeout(r, 1_200));
    expect(ffmpegRuns()).toEqual([]);
    held = false;
    await vi.waitFor(() => expect(rows()).toHaveLength(1), { timeout: 3_000 });
  });
});
