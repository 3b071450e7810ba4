// Downloads and the mp3 export through the real host: the application's own
// queue runs the yt-dlp stand-in (fixtures/yt-dlp) as an installed tool, and
// the export runs this system's ffmpeg, checked with ffprobe.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchApp, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { TONE, installFfmpeg, ytDlpStandIn } from "./ytdlp.mjs";

const link = (videoId) => `https://www.youtube.com/watch?v=${videoId}`;
const songId = (n) => `0000000${n}-aaaa-4bbb-8ccc-${String(n).padStart(12, "0")}`;

/** Calls a test hook of the page and answers its (awaited) value. */
const hook = (driver, name, ...args) => inPage(driver, "return (await t[args[0]](...args.slice(1))) ?? null;", name, ...args);

const trace = (driver) => driver.executeScript("return window.__harmonelaTest.downloadTrace");

describe("downloads and export through the real host", () => {
  let app;
  let audioDir;
  const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 30 });
  // The song's files in the audio folder, and what its running jobs wrote in
  // their own folders ("<id>.job.<run>-<n>") so far.
  const filesOf = (id) => readdirSync(audioDir).filter((name) => name.startsWith(`${id}.`) && !name.includes(".job.")).sort();
  const jobFilesOf = (id) =>
    readdirSync(audioDir)
      .filter((name) => name.startsWith(`${id}.job.`))
      .flatMap((job) => readdirSync(join(audioDir, job)))
      .sort();

  before(async () => {
    app = await launchApp({
      // This fresh home has no download folder: the export makes it.
      beforeLaunch: ({ appLocalData }) => {
        ytdlp.install({ appLocalData });
        installFfmpeg(appLocalData);
      },
    });
    audioDir = join(app.appLocalData, "audio");
    await waitFor("the media hooks", () => app.driver.executeScript("return window.__harmonelaTest?.mediaReady === true"));
    await hook(app.driver, "navigate", "/preview/download");
  });
  after(async () => {
    await app?.close();
    stopDisplay();
  });

  test("queued songs are fetched one at a time and each ends as its outcome says", async () => {
    const { driver } = app;
    const cases = [
      { id: songId(1), video: "plainAAAAAA", files: [`${songId(1)}.m4a`], outcome: "completed" },
      // No percentage in the tool's lines: the time floor still moves the bar.
      { id: songId(2), video: "nopcAAAAAAA", files: [`${songId(2)}.m4a`], outcome: "completed" },
      { id: songId(3), video: "failAAAAAAA", files: [], error: "Falha ao baixar o áudio. Tente novamente." },
      // Exit 0 with only the working file: no audio, and the job's folder goes.
      { id: songId(4), video: "partAAAAAAA", files: [], error: "Falha ao baixar o áudio. Tente novamente." },
    ];
    for (const c of cases) await hook(driver, "enqueueDownload", c.id, link(c.video));
    await waitFor(
      "every job to end",
      async () => {
        const left = Object.values(await hook(driver, "downloadQueue"));
        return left.length === 2 && left.every((e) => e.state === "error");
      },
      30_000,
    );

    const queue = await hook(driver, "downloadQueue");
    const events = await trace(driver);
    for (const c of cases) {
      assert.deepEqual(filesOf(c.id), c.files, c.video);
      assert.deepEqual(jobFilesOf(c.id), [], c.video);
      const mine = events.filter((e) => e.songId === c.id);
      if (c.outcome) {
        assert.equal(queue[c.id], undefined, c.video);
        assert.deepEqual(mine.slice(-2).map((e) => e.state), ["completed", "gone"], c.video);
        assert.deepEqual(readFileSync(join(audioDir, `${c.id}.m4a`)), readFileSync(TONE));
      } else {
        assert.equal(queue[c.id].error, c.error, c.video);
      }
      // The bar never moves back and stays below 1 until the end.
      const shown = mine.filter((e) => e.state === "downloading").map((e) => e.progress);
      assert.deepEqual(shown, [...shown].sort((a, b) => a - b), c.video);
      assert.ok(shown.slice(0, -1).every((p) => p < 1), c.video);
      if (c.outcome) assert.ok(shown.length > 3 && shown.some((p) => p > 0 && p < 0.99), `${c.video}: ${shown}`);
    }

    // One process at a time, in the order the songs were queued.
    const runs = ytdlp.runs().filter((r) => r.mode === "download" && (r.event === "start" || r.event === "end"));
    assert.deepEqual(
      runs.map((r) => `${r.event} ${r.subject}`),
      cases.flatMap((c) => [`start ${c.video}`, `end ${c.video}`]),
    );
    for (const c of cases) await hook(driver, "cancelDownload", c.id);
  });

  test("a cancel removes every file the job wrote and the next song still runs", async () => {
    const { driver } = app;
    const [stuck, next] = [songId(5), songId(6)];
    await hook(driver, "enqueueDownload", stuck, link("hangAAAAAAA"));
    await hook(driver, "enqueueDownload", next, link("plainBBBBBB"));
    await waitFor("the stuck run's working file", () => jobFilesOf(stuck).includes(`${stuck}.m4a.part`), 15_000);
    assert.equal((await hook(driver, "downloadQueue"))[stuck].state, "downloading");

    await hook(driver, "cancelDownload", stuck);
    assert.equal((await hook(driver, "downloadQueue"))[stuck], undefined);
    await waitFor("the next song to land", async () => (await hook(driver, "findAudioFile", next)) !== null, 15_000);
    await waitFor("the stuck job's files to go", () => readdirSync(audioDir).every((n) => !n.startsWith(`${stuck}.`)), 10_000);

    const events = (await trace(driver)).filter((e) => e.songId === stuck);
    assert.equal(events.at(-1).state, "canceled");
    assert.ok(!events.some((e) => e.state === "error"), JSON.stringify(events));
    // The cancelled run was killed: it never reached its own end.
    const stuckRuns = ytdlp.runs().filter((r) => r.subject === "hangAAAAAAA");
    assert.deepEqual(stuckRuns.map((r) => r.event), ["start", "first"]);
    await sleep(300);
    assert.deepEqual(filesOf(stuck), []);
    assert.deepEqual(filesOf(next), [`${next}.m4a`]);
  });

  test("a song's file survives a download that fails for a full disk or is cancelled; once there is room it is replaced", async () => {
    const { driver } = app;
    const id = songId(9);
    const file = join(audioDir, `${id}.m4a`);
    await hook(driver, "enqueueDownload", id, link("keepAAAAAAA"));
    // The file lands a moment before its job leaves the queue, and the queue
    // ignores a second ask for a song it is still fetching: wait for both.
    await waitFor(
      "the first download",
      async () => (await hook(driver, "findAudioFile", id)) === file && !(id in (await hook(driver, "downloadQueue"))),
      15_000,
    );
    const before = statSync(file);

    ytdlp.set({ YTDLP_DISK_FULL: "1" });
    await hook(driver, "enqueueDownload", id, link("keepAAAAAAA"));
    await waitFor("the full disk", async () => (await hook(driver, "downloadQueue"))[id]?.state === "error", 15_000);
    assert.equal((await hook(driver, "downloadQueue"))[id].error, "Sem espaço no disco. Libere espaço e tente de novo.");
    ytdlp.set({ YTDLP_DISK_FULL: undefined, YTDLP_STEP_MS: 1000 });
    await hook(driver, "enqueueDownload", id, link("keepAAAAAAA"));
    await waitFor("a slow download's working file", () => jobFilesOf(id).includes(`${id}.m4a.part`), 15_000);
    await hook(driver, "cancelDownload", id);
    await waitFor("the cancelled job's folder to go", () => jobFilesOf(id).length === 0, 10_000);

    // The song's file was never touched: the same file, whole audio.
    assert.deepEqual(filesOf(id), [`${id}.m4a`]);
    assert.equal(statSync(file).ino, before.ino);
    assert.deepEqual(readFileSync(file), readFileSync(TONE));
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_format", "-of", "json", file], { encoding: "utf8" }),
    );
    assert.ok(Number(probe.format.duration) > 5, probe.format.duration);

    ytdlp.set({ YTDLP_STEP_MS: 30 });
    await hook(driver, "enqueueDownload", id, link("keepAAAAAAA"));
    await waitFor("the new file", () => existsSync(file) && statSync(file).ino !== before.ino, 15_000);
    await waitFor("the job's folder to go", () => readdirSync(audioDir).every((n) => !n.startsWith(`${id}.job.`)), 10_000);
    assert.deepEqual(filesOf(id), [`${id}.m4a`]);
    assert.deepEqual(readFileSync(file), readFileSync(TONE));
  });

  test("a downloaded song exports to an mp3 in the download folder, made when missing, never replacing a file", async () => {
    const { driver } = app;
    const id = songId(7);
    await hook(driver, "enqueueDownload", id, link("exportAAAAA"));
    await waitFor("the download", async () => (await hook(driver, "findAudioFile", id)) !== null, 15_000);

    const downloads = join(app.env.HOME, "Downloads");
    assert.equal(existsSync(downloads), false);
    const cases = [
      { title: "Grande é o Senhor: ao vivo", stem: "Grande é o Senhor_ ao vivo" },
      // Without a title the song id names the file.
      { title: "", stem: id },
    ];
    for (const { title, stem } of cases) {
      const first = await hook(driver, "exportSongToMp3", id, title);
      assert.deepEqual(first, { ok: true, value: join(downloads, `${stem}.mp3`) }, title);
      const firstFile = statSync(first.value);
      // The name is taken: the second export takes the next free one.
      const second = await hook(driver, "exportSongToMp3", id, title);
      assert.deepEqual(second, { ok: true, value: join(downloads, `${stem} (2).mp3`) }, title);
      assert.equal(statSync(first.value).ino, firstFile.ino);
      assert.equal(statSync(first.value).mtimeMs, firstFile.mtimeMs);

      const probe = JSON.parse(
        execFileSync("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", second.value], {
          encoding: "utf8",
        }),
      );
      assert.equal(probe.format.format_name, "mp3");
      assert.equal(probe.streams[0].codec_name, "mp3");
      assert.ok(Math.abs(Number(probe.format.duration) - 6.06) < 0.2, probe.format.duration);
    }
    // No working folder is left behind.
    assert.deepEqual(
      readdirSync(downloads).sort(),
      cases.flatMap(({ stem }) => [`${stem}.mp3`, `${stem} (2).mp3`]).sort(),
    );

    const missing = await hook(driver, "exportSongToMp3", songId(8), "Nunca baixada");
    assert.deepEqual(missing, { ok: false, error: "Arquivo de áudio não encontrado. Baixe a música primeiro." });
  });
});
