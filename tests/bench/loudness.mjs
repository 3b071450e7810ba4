// Even loudness in a service, on the test build. Five songs are made from the
// same music at different levels (about -30 to -8 LUFS, the loudest clipped
// near 0 dBFS), put in the audio folder and measured by the application; the
// service is played with the switch on and with it off, and what the gain
// stage sends out is recorded inside the page (its raw samples) and measured
// with ffmpeg's EBU R128 filter. Prints figures; a figure over its target
// has MISSED beside it.
//   scripts/bench-loudness [seconds recorded per song]   (default 10)
// - spread: max - min of the songs' integrated loudness as played (target
//   with the switch on: ≤ 1 LU); with it off, the spread of the songs
//   themselves;
// - true peak: the highest true peak of a lifted song as played (target
//   ≤ -1 dBTP: a lift never brings a peak over the ceiling);
// - analysis: the application's command line, timed on this machine, per
//   minute of audio (target ≤ 5 % of the song's length), beside its floor,
//   the same file only decoded;
// - gap: with autoplay, from one song's "ended" to the next one's "playing"
//   through the stage (target < 300 ms).
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sleep, stopDisplay, waitFor } from "../e2e/harness.mjs";
import { inPage } from "../e2e/hooks.mjs";
import { mediaEvents, playerSession, playerState, playSong } from "../e2e/playerSession.mjs";
import { startStandIn } from "../e2e/standin.mjs";

const seconds = Number(process.argv[2] ?? 10);
const LENGTH_S = 30;
const SERVICE = { id: "c0ffee00-0000-4000-8000-00000000b0d5", name: "Culto do benchmark" };
const LEVELS = [-30, -24, -18, -12, -8];

const work = mkdtempSync(join(tmpdir(), "harmonela-bench-loudness-"));
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
const analysis = (path) => ["-nostdin", "-hide_banner", "-nostats", "-i", path, "-filter:a", "ebur128=peak=true", "-f", "null", "-"];

function parse(text) {
  const summary = text.slice(text.lastIndexOf("Summary:"));
  const i = Number(/I:\s*(-?[\d.]+|-inf)\s+LUFS/.exec(summary)?.[1]);
  const peak = /Peak:\s*(-?[\d.]+|-inf)\s+dBFS/.exec(summary.slice(summary.indexOf("True peak:")))?.[1];
  return { i, peak: peak === "-inf" ? -Infinity : Number(peak) };
}
// ffmpeg writes its summary on standard error.
function measureFile(path) {
  return parse(execFileSync("sh", ["-c", 'ffmpeg "$@" 2>&1', "sh", ...analysis(path)], { encoding: "utf8" }));
}
function timed(args, runs = 3) {
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    execFileSync("ffmpeg", args, { stdio: "ignore" });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return Math.min(...times);
}

// ---- the music, and the five songs made from it
const base = join(work, "base.wav");
ffmpeg(
  "-f", "lavfi", "-i", `sine=f=220:d=${LENGTH_S}`, "-f", "lavfi", "-i", `sine=f=277:d=${LENGTH_S}`,
  "-f", "lavfi", "-i", `sine=f=330:d=${LENGTH_S}`, "-f", "lavfi", "-i", `anoisesrc=color=pink:d=${LENGTH_S}:a=0.25`,
  "-filter_complex", "[0][1][2][3]amix=inputs=4,tremolo=f=2:d=0.6,aformat=channel_layouts=stereo", base,
);
const baseLevel = measureFile(base).i;
const made = LEVELS.map((level, n) => {
  const path = join(work, `song${n}.m4a`);
  const last = n === LEVELS.length - 1;
  // The loudest is clipped hard just under full scale.
  const filter = `volume=${(level - baseLevel).toFixed(2)}dB${last ? ",asoftclip=type=hard:threshold=0.98" : ""}`;
  ffmpeg("-i", base, "-af", filter, "-c:a", "aac", "-b:a", "192k", path);
  return { path, ...measureFile(path) };
});

const backend = await startStandIn();
let session;
try {
  session = await playerSession({
    downloaded: 0,
    launch: {
      beforeLaunch: ({ appLocalData }) => {
        // This system's ffmpeg is the application's (no mirror download in the figures).
        mkdirSync(join(appLocalData, "bin"), { recursive: true });
        const system = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim();
        copyFileSync(system, join(appLocalData, "bin", "ffmpeg"));
        execFileSync("chmod", ["700", join(appLocalData, "bin", "ffmpeg")]);
      },
    },
  });
  const { driver, app } = session;
  const songs = session.songs.slice(0, LEVELS.length);
  const audioDir = join(app.appLocalData, "audio");
  mkdirSync(audioDir, { recursive: true });
  songs.forEach((s, n) => copyFileSync(made[n].path, join(audioDir, `${s.id}.m4a`)));

  // ---- the application measures them (after the start's quiet time)
  const rows = await waitFor(
    "the application's measurements",
    async () => {
      const r = await inPage(driver, "return t.dbSelect('SELECT song_id, integrated_lufs, true_peak_dbtp FROM song_loudness', []);");
      return r.length >= songs.length ? r : null;
    },
    120_000,
  );

  // ---- the service played, switch on and off, the stage recorded
  const context = (position) => ({ playlist: SERVICE, songs, position });
  const played = {};
  for (const on of [true, false]) {
    await inPage(driver, "t.setEvenLoudness(args[0]); return true;", on);
    played[on] = [];
    for (let n = 0; n < songs.length; n++) {
      await playSong(driver, songs[n], context(n));
      await waitFor("the song to sound", async () => (await playerState(driver)).position > 0.3, 10_000);
      const gain = await driver.executeScript("return window.__harmonelaTest.playerGain()");
      await inPage(driver, "return t.startStageRecording(true);");
      await sleep(seconds * 1000);
      const rec = await inPage(driver, "return await t.stopStageRecording();");
      const file = join(work, `played-${on ? "on" : "off"}-${n}.wav`);
      writeFileSync(file, Buffer.from(rec.base64, "base64"));
      played[on].push({ gainDb: gain.db, ...measureFile(file) });
    }
  }
  await inPage(driver, "t.setEvenLoudness(true); return true;");

  // ---- the gap between songs through the stage
  await inPage(driver, "t.setPlayerModes({ autoplay: true }); return true;");
  const gaps = [];
  for (let n = 0; n + 1 < songs.length; n++) {
    const since = await driver.executeScript("return performance.now()");
    await playSong(driver, songs[n], context(n));
    await waitFor("the song to sound", async () => (await playerState(driver)).position > 0.2, 10_000);
    await inPage(driver, "t.seekTo(args[0]); return true;", LENGTH_S - 1);
    const pair = await waitFor(
      "the next song",
      async () => {
        const events = await mediaEvents(driver, since);
        const ended = events.find((e) => e.type === "ended" && e.src.endsWith(`${songs[n].id}.m4a`));
        const next = ended && events.find((e) => e.type === "playing" && e.at > ended.at && e.src.endsWith(`${songs[n + 1].id}.m4a`));
        return next ? { ended, next } : null;
      },
      15_000,
    );
    gaps.push(pair.next.at - pair.ended.at);
  }
  await inPage(driver, "t.setPlayerModes({ autoplay: false }); return true;");

  // ---- analysis time on this machine
  const analysisMs = made.map((m) => timed(analysis(m.path)));
  const decodeMs = made.map((m) => timed(["-nostdin", "-hide_banner", "-nostats", "-i", m.path, "-f", "null", "-"]));
  const perMinute = (ms) => (ms / LENGTH_S) * 60;

  // ---- figures
  const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : String(x));
  const spread = (list) => Math.max(...list.map((p) => p.i)) - Math.min(...list.map((p) => p.i));
  const verdict = (ok) => (ok ? "" : "   MISSED");
  console.log(`songs made (file I / true peak):  ${made.map((m) => `${f1(m.i)} LUFS / ${f1(m.peak)} dBTP`).join(", ")}`);
  console.log(`measured by the application:      ${songs.map((s) => { const r = rows.find((x) => x.song_id === s.id); return `${f1(r.integrated_lufs)} / ${f1(r.true_peak_dbtp)}`; }).join(", ")}`);
  for (const on of [true, false]) {
    const list = played[on];
    console.log(`switch ${on ? "on " : "off"}: gains ${list.map((p) => `${f1(p.gainDb)} dB`).join(", ")}`);
    console.log(`            played I ${list.map((p) => f1(p.i)).join(", ")} LUFS; true peaks ${list.map((p) => f1(p.peak)).join(", ")} dBTP`);
  }
  const on = spread(played[true]);
  console.log(`spread with the switch on:        ${on.toFixed(2)} LU   target ≤ 1 LU${verdict(on <= 1)}`);
  console.log(`spread with the switch off:       ${spread(played[false]).toFixed(2)} LU   (the songs' own)`);
  const lifted = played[true].filter((p) => p.gainDb > 0);
  const peakLifted = Math.max(...lifted.map((p) => p.peak));
  console.log(`highest true peak of a lifted song: ${f1(peakLifted)} dBTP (${lifted.length} lifted)   target ≤ -1 dBTP${verdict(lifted.length === 0 || peakLifted <= -1)}`);
  const share = Math.max(...analysisMs.map((ms) => ms / (LENGTH_S * 1000)));
  console.log(`analysis per minute of audio:     ${(perMinute(Math.max(...analysisMs)) / 1000).toFixed(2)} s (worst of ${made.length}; ${(share * 100).toFixed(1)} % of the song's length)   target ≤ 5 %${verdict(share <= 0.05)}`);
  console.log(`  floor, decoding only:           ${(perMinute(Math.max(...decodeMs)) / 1000).toFixed(2)} s per minute`);
  const worstGap = Math.max(...gaps);
  console.log(`gap between songs (ended → playing): ${gaps.map((g) => g.toFixed(0)).join(", ")} ms; worst ${worstGap.toFixed(0)} ms   target < 300 ms${verdict(worstGap < 300)}`);
} finally {
  await session?.app.close();
  stopDisplay();
  await backend.stop();
  rmSync(work, { recursive: true, force: true });
}
