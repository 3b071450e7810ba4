// Every song at one level, in the real application: a download that lands is
// measured with ffmpeg (made ready from the tool mirror on that first need),
// a new file of the song is measured again, and two songs of different
// levels played in a service's queue get the gains that bring both to the
// common level — the stage's output shows it — while the switch turned off
// plays each at its own level. The switch sits beside the week's download
// switch on the services screen (screenshot ${SWITCH_SHOT}).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { sleep, stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { playerSession, playSong } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";
import { TONE, ytDlpStandIn } from "./ytdlp.mjs";

const SWITCH_SHOT = "/tmp/harmonela-loudness-switch.png";
const SERVICE = { id: "c0ffee00-0000-4000-8000-0000000000e3", name: "Culto de teste" };
// The tone is at -17.6 LUFS with a true peak of -10.6 dBTP.
const LOUD_DB = 7.6; // → -10 LUFS
const QUIET_DB = -8.4; // → -26 LUFS

describe("even loudness", { timeout: 600_000 }, () => {
  let backend;
  let session;
  let driver;
  let songs;
  let scratch;
  let loud;
  let quiet;
  const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 20 });

  const levelOf = (db, name) => {
    const out = join(scratch, name);
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", TONE, "-af", `volume=${db}dB`, "-c:a", "aac", "-b:a", "128k", out]);
    return out;
  };
  const measured = () =>
    inPage(driver, "return t.dbSelect('SELECT song_id, file_size, file_mtime_ms, integrated_lufs, true_peak_dbtp FROM song_loudness ORDER BY song_id', []);");
  const rowOf = async (songId) => (await measured()).find((r) => r.song_id === songId) ?? null;
  const download = async (song) => {
    const since = await driver.executeScript("return window.__harmonelaTest.downloadTrace.length");
    await inPage(driver, "t.enqueueDownload(args[0], args[1]); return true;", song.id, song.youtube_url);
    await waitFor(`${song.title} downloaded`, async () => {
      const trace = await driver.executeScript("return window.__harmonelaTest.downloadTrace.slice(arguments[0])", since);
      const mine = trace.filter((e) => e.songId === song.id);
      if (mine.some((e) => e.state === "error")) throw new Error(`download failed: ${JSON.stringify(mine)}`);
      return mine.some((e) => e.state === "completed");
    }, 30_000);
  };
  const gain = () => driver.executeScript("return window.__harmonelaTest.playerGain()");
  // The stage's output level (RMS dBFS), the median of a few reads while the tone plays.
  const stageLevel = async () => {
    const reads = [];
    for (let i = 0; i < 9; i++) {
      const v = await driver.executeScript("return window.__harmonelaTest.stageLevel()");
      if (typeof v === "number") reads.push(v);
      await sleep(80);
    }
    reads.sort((a, b) => a - b);
    return reads[Math.floor(reads.length / 2)];
  };

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), "harmonela-loudness-"));
    loud = levelOf(LOUD_DB, "loud.m4a");
    quiet = levelOf(QUIET_DB, "quiet.m4a");
    backend = await startStandIn();
    ytdlp.set({ YTDLP_AUDIO: loud });
    session = await playerSession({ downloaded: 0, launch: { beforeLaunch: ytdlp.install } });
    driver = session.driver;
    // The week's automatic downloads would replace these songs' files under the test.
    await inPage(driver, "t.setAutoDownloadWeek(false); return true;");
    await waitFor("no download left", async () => Object.keys(await driver.executeScript("return window.__harmonelaTest.downloadQueue()")).length === 0, 30_000);
    const rows = await inPage(driver, "return t.dbSelect('SELECT id, title, artist, thumbnail_url, duration_seconds, youtube_url FROM songs WHERE org_id = ? ORDER BY title', [args[0]]);", session.orgId);
    songs = rows.slice(0, 2);
  });

  after(async () => {
    await session?.app.close();
    stopDisplay();
    await backend?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test("a completed download is measured, and a new file of the song is measured again", async () => {
    const [a, b] = songs;
    const ffmpeg = join(session.app.appLocalData, "bin/ffmpeg");
    assert.equal(existsSync(ffmpeg), false, "ffmpeg is not there before a song needs it");
    await download(a);
    // After the start's quiet time the song is measured; ffmpeg came from the mirror for it.
    const first = await waitFor("the first measurement", () => rowOf(a.id), 45_000);
    assert.ok(existsSync(ffmpeg));
    assert.ok(Math.abs(first.integrated_lufs - -10) < 0.5, `loud file at ${first.integrated_lufs} LUFS`);
    assert.ok(Math.abs(first.true_peak_dbtp - -3) < 0.6, `loud file peaks at ${first.true_peak_dbtp} dBTP`);

    ytdlp.set({ YTDLP_AUDIO: quiet });
    await download(a);
    const second = await waitFor("the new file measured", async () => {
      const row = await rowOf(a.id);
      return row && row.file_mtime_ms !== first.file_mtime_ms ? row : null;
    }, 30_000);
    assert.ok(Math.abs(second.integrated_lufs - -26) < 0.5, `quiet file at ${second.integrated_lufs} LUFS`);
    assert.notEqual(second.file_size, 0);

    ytdlp.set({ YTDLP_AUDIO: loud });
    await download(b);
    await waitFor("the second song measured", () => rowOf(b.id), 30_000);
  });

  test("two songs of different levels play at the common level with the switch on, each at its own with it off", async () => {
    const [a, b] = songs; // a: -26 LUFS, b: -10 LUFS
    assert.equal(await driver.executeScript("return window.__harmonelaTest.evenLoudness()"), true);
    await playSong(driver, a, { playlist: SERVICE, songs: [a, b], position: 0 });
    const quietGain = await waitFor("the quiet song's gain", async () => {
      const g = await gain();
      return g.stage === "running" ? g : null;
    });
    assert.ok(Math.abs(quietGain.db - 10) < 0.5, `quiet song lifted by ${quietGain.db} dB`);
    assert.ok(Math.abs(quietGain.applied - 10 ** (quietGain.db / 20)) < 1e-6);
    await sleep(600);
    const quietLevel = await stageLevel();

    await inPage(driver, "await t.playNext(); return true;");
    await waitFor("the next song", async () => (await driver.executeScript("return window.__harmonelaTest.player().songId")) === b.id);
    const loudGain = await gain();
    assert.ok(Math.abs(loudGain.db - -6) < 0.5, `loud song lowered by ${loudGain.db} dB`);
    await sleep(600);
    const loudLevel = await stageLevel();
    assert.ok(Math.abs(loudLevel - quietLevel) < 1.5, `stage levels ${quietLevel} and ${loudLevel} dBFS`);

    // Off: the song playing goes back to its own level at once.
    await driver.executeScript("window.__harmonelaTest.setEvenLoudness(false)");
    assert.deepEqual(await gain(), { db: 0, applied: 1, stage: "running" });
    await sleep(300);
    const ownLevel = await stageLevel();
    assert.ok(Math.abs(ownLevel - loudLevel - 6) < 1.5, `own level ${ownLevel} dBFS against ${loudLevel}`);
    await driver.executeScript("window.__harmonelaTest.setEvenLoudness(true)");
  });

  test("the switch on the services screen, beside the week's download switch, turns the common level off", async () => {
    await inPage(driver, `t.navigate("/services"); return true;`);
    const toggle = await waitFor("the switch", async () => (await driver.findElements(By.css(".even-loudness-switch input")))[0]);
    const labels = await driver.findElements(By.css(".services-switches .switch-control-label"));
    assert.deepEqual(await Promise.all(labels.map((l) => l.getText())), ["Baixar automaticamente as músicas da semana", "Volume igual entre as músicas"]);
    assert.equal(await toggle.isSelected(), true);
    writeFileSync(SWITCH_SHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
    await driver.findElement(By.css(".even-loudness-switch")).click();
    assert.equal(await driver.executeScript("return window.__harmonelaTest.evenLoudness()"), false);
    assert.equal(await driver.executeScript("return localStorage.getItem('harmonela_even_loudness')"), "false");
    assert.deepEqual(await gain(), { db: 0, applied: 1, stage: "running" });
  });
});
