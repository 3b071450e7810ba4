// Download figures of the test build on this machine: twenty songs of the
// demo library queued at once on the library screen (their cards draw the
// badges) and fetched by the yt-dlp stand-in, which writes a 5 MB file per
// song as fast as it can. Prints figures; asserts nothing.
//   scripts/bench-download [songs]   (default 20)
// - host time per job: from the page's spawn call to the page receiving the
//   first progress line, less the tool's own time from its start to that
//   line; plus from the tool's last line (file in place) to the song's
//   completion in the queue (the host reporting the end, the file look-up).
// - frames: the gaps between the page's animation frames while the jobs run.
import { execFileSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { stopDisplay, waitFor } from "../e2e/harness.mjs";
import { inPage } from "../e2e/hooks.mjs";
import { playerSession } from "../e2e/playerSession.mjs";
import { startStandIn } from "../e2e/standin.mjs";
import { ytDlpStandIn } from "../e2e/ytdlp.mjs";

const count = Number(process.argv[2] ?? 20);
const BIG = join(tmpdir(), "harmonela-bench-5mb.m4a");

// About 5 MB of real AAC audio (320 s at 128 kb/s), made once.
if (!existsSync(BIG) || statSync(BIG).size < 4_000_000)
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=320",
    "-c:a", "aac", "-b:a", "128k", BIG]);

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (xs) =>
  `median ${pct(xs, 0.5).toFixed(1)} ms, p90 ${pct(xs, 0.9).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (${xs.length} jobs)`;

// Page side: the time of every spawn call of the tool and of the lines and
// end its channel delivers, and every animation frame, on the epoch clock.
const INSTRUMENT = `
  const now = () => performance.timeOrigin + performance.now();
  const b = (window.__benchDownload = { spawns: {}, channels: {}, frames: [] });
  const fetchBefore = window.fetch;
  window.fetch = function (url, init) {
    try {
      const body = JSON.parse(init?.body ?? "null");
      if (body?.cmd === "process.spawn" && body.args.program === "yt-dlp") {
        const video = /v=([\\w-]{11})/.exec(body.args.args.at(-1))?.[1];
        b.spawns[body.channel] = { video, at: now() };
      }
    } catch {}
    return fetchBefore.apply(this, arguments);
  };
  const pushBefore = window.__harmonelaPush;
  window.__harmonelaPush = (text) => {
    const at = now();
    for (const m of JSON.parse(text)) {
      if (m.t !== "c" || !(m.id in b.spawns)) continue;
      const c = (b.channels[m.id] ??= {});
      if (m.m.event === "Stdout" && m.m.payload.includes("%")) { c.firstPercent ??= at; c.lastLine = at; }
      if (m.m.event === "Terminated") c.end = at;
    }
    pushBefore(text);
  };
  const tick = () => { b.frames.push(now()); if (!b.stop) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  return true;`;

const backend = await startStandIn();
const ytdlp = ytDlpStandIn({ YTDLP_AUDIO: BIG, YTDLP_STEP_MS: 0, YTDLP_STEPS: 50 });
let session;
try {
  session = await playerSession({ downloaded: 0, launch: { beforeLaunch: ytdlp.install } });
  const { driver, songs } = session;
  await waitFor("the song cards", () => driver.executeScript("return document.querySelectorAll('[aria-label=\"Baixar pro dispositivo\"]').length > 0"), 20_000);
  const chosen = songs.slice(0, count);
  const urls = await inPage(driver, `return t.dbSelect("SELECT id, youtube_url FROM songs WHERE org_id = ?", [args[0]]);`, session.orgId);
  const urlOf = new Map(urls.map((r) => [r.id, r.youtube_url]));
  await inPage(driver, "await new Promise((r) => setTimeout(r, 1000)); return true;");
  await driver.executeScript(INSTRUMENT);

  const started = Date.now();
  await inPage(driver, "for (const [id, url] of args[0]) t.enqueueDownload(id, url); return true;", chosen.map((s) => [s.id, urlOf.get(s.id)]));
  await waitFor(
    "every download",
    () => driver.executeScript("return window.__harmonelaTest.downloadTrace.filter((e) => e.state === 'completed').length >= arguments[0]", chosen.length),
    600_000,
  );
  const wall = Date.now() - started;
  await driver.executeScript("window.__benchDownload.stop = true");
  const page = await driver.executeScript(`const b = window.__benchDownload;
    const done = {};
    for (const e of window.__harmonelaTest.downloadTrace)
      if (e.state === "completed") done[e.songId] = performance.timeOrigin + e.at;
    return { spawns: b.spawns, channels: b.channels, frames: b.frames, done };`);

  // The tool's own notes, by video id.
  const tool = {};
  for (const r of ytdlp.runs()) if (r.mode === "download") (tool[r.subject] ??= {})[r.event] = r.at;
  const songOfVideo = new Map(chosen.map((s) => [/v=([\w-]{11})/.exec(urlOf.get(s.id))[1], s.id]));

  const toFirst = [];
  const toDone = [];
  const total = [];
  for (const [channel, spawn] of Object.entries(page.spawns)) {
    const c = page.channels[channel];
    const t = tool[spawn.video];
    const doneAt = page.done[songOfVideo.get(spawn.video)];
    if (!c?.firstPercent || !t?.first || !t?.last || !doneAt) continue;
    const a = c.firstPercent - spawn.at - (t.first - t.start);
    const b = doneAt - t.last;
    toFirst.push(a);
    toDone.push(b);
    total.push(a + b);
  }
  const first = Math.min(...Object.values(page.spawns).map((s) => s.at));
  const last = Math.max(...Object.values(page.done));
  const frames = page.frames.filter((t) => t >= first && t <= last);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);

  console.log(`${chosen.length} songs of ${(statSync(BIG).size / 1e6).toFixed(1)} MB, 50 progress lines each; all done in ${(wall / 1000).toFixed(1)} s`);
  console.log(`host, spawn call to first progress line (less the tool's start): ${fmt(toFirst)}`);
  console.log(`host, file in place to completion in the queue:                ${fmt(toDone)}`);
  console.log(`host time per job (both):                                      ${fmt(total)}  target <= 50 ms`);
  console.log(
    `frames while downloading: ${gaps.length}, longest ${Math.max(...gaps).toFixed(1)} ms, p99 ${pct(gaps, 0.99).toFixed(1)} ms, ` +
      `${gaps.filter((g) => g > 50).length} over 50 ms  target: none over 50 ms`,
  );
  console.log(`machine load (1 min) at the end: ${execFileSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).split(" ")[0]}`);
} finally {
  await session?.app.close();
  stopDisplay();
  await backend.stop();
}
