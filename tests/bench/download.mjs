// Download figures of the test build on this machine: twenty songs of the
// demo library queued at once on the library screen (their cards draw the
// badges) and fetched by the yt-dlp stand-in, which writes a 5 MB file per
// song as fast as it can. Prints figures, MISSED beside one over its target;
// asserts nothing.
//   scripts/bench-download [songs]   (default 20)
//   HARMONELA_BENCH_RAW=file: every moment noted, as JSON, for a closer look.
// The tool is the stand-in script behind a small clock (tests/bench/
// tool_clock.c) that notes when the tool really began running, when it handed
// its first progress line and its last line to the host's pipe, and when it
// ended; the page notes its spawn call, the lines and end as they reach it,
// and the song's completion in the queue. The host's own time per job is
//   (spawn call -> the tool running) + (first progress line handed over ->
//   on the page) + (the tool ended -> the song completed in the queue);
// the tool's start (shell, its own commands) and its writing are not in it.
// Frames: the gaps between the page's animation frames while the jobs run;
// for the long ones, how much of them the page's main thread ran and how much
// it waited for a CPU (the kernel's per-thread figures), and the page's and
// the host's main threads' running time while downloading against before.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { stopDisplay, waitFor, APP } from "../e2e/harness.mjs";
import { inPage } from "../e2e/hooks.mjs";
import { playerSession } from "../e2e/playerSession.mjs";
import { startStandIn } from "../e2e/standin.mjs";
import { ytDlpStandIn } from "../e2e/ytdlp.mjs";
import { missed } from "./startFloor.mjs";

const count = Number(process.argv[2] ?? 20);
const BIG = join(tmpdir(), "harmonela-bench-5mb.m4a");
const CLOCK = join(dirname(APP), "bench_tool_clock");
execFileSync("cmake", ["--build", dirname(APP), "--target", "bench_tool_clock"], { stdio: ["ignore", "ignore", "inherit"] });

// About 5 MB of real AAC audio (320 s at 128 kb/s), made once.
if (!existsSync(BIG) || statSync(BIG).size < 4_000_000)
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=320",
    "-c:a", "aac", "-b:a", "128k", BIG]);

// Page side: the time of every spawn call of the tool and of its answer,
// the lines and end its channel delivers, and every animation frame, on the
// epoch clock.
const INSTRUMENT = `
  const now = () => performance.timeOrigin + performance.now();
  const b = (window.__benchDownload = { spawns: {}, channels: {}, frames: [] });
  const fetchBefore = window.fetch;
  window.fetch = function (url, init) {
    let spawn = null;
    try {
      const body = JSON.parse(init?.body ?? "null");
      if (body?.cmd === "process.spawn" && body.args.program === "yt-dlp")
        spawn = b.spawns[body.channel] = { target: body.args.args.at(-1), at: now() };
    } catch {}
    const answer = fetchBefore.apply(this, arguments);
    if (spawn) answer.then(() => (spawn.answered = now()), () => {});
    return answer;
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

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (xs) =>
  `median ${pct(xs, 0.5).toFixed(1)} ms, p90 ${pct(xs, 0.9).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}`;
const load = () => execFileSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).split(" ").slice(0, 3).join(" ");

// How long a thread has run and has waited, runnable, for a CPU (ms), from
// the kernel's per-thread scheduler figures; sampled every few milliseconds
// while the jobs run, so that a long frame can be told apart: the page's own
// work, or its main thread waiting while other programs held both cores.
const schedOf = (pid) => {
  try {
    const [run, wait] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ").map(Number);
    return { run: run / 1e6, wait: wait / 1e6 };
  } catch {
    return null;
  }
};
function sampler(pid) {
  const samples = [];
  const take = () => {
    const s = schedOf(pid);
    if (s) samples.push({ at: performance.timeOrigin + performance.now(), ...s });
  };
  take();
  const timer = setInterval(take, 5);
  // The figures at a moment, interpolated between the samples around it.
  const at = (t) => {
    const i = samples.findIndex((x) => x.at >= t);
    if (i === -1) return samples.at(-1);
    if (i === 0) return samples[0];
    const [a, b] = [samples[i - 1], samples[i]];
    const k = (t - a.at) / (b.at - a.at || 1);
    return { run: a.run + k * (b.run - a.run), wait: a.wait + k * (b.wait - a.wait) };
  };
  return { stop: () => (clearInterval(timer), take()), between: (t0, t1) => ({ run: at(t1).run - at(t0).run, wait: at(t1).wait - at(t0).wait }) };
}

const backend = await startStandIn();
const ytdlp = ytDlpStandIn({ clock: CLOCK, YTDLP_AUDIO: BIG, YTDLP_STEP_MS: 0, YTDLP_STEPS: 50 });
let session;
try {
  session = await playerSession({ downloaded: 0, launch: { beforeLaunch: ytdlp.install } });
  const { driver, songs } = session;
  await waitFor("the song cards", () => driver.executeScript("return document.querySelectorAll('[aria-label=\"Baixar pro dispositivo\"]').length > 0"), 20_000);
  const chosen = songs.slice(0, count);
  const urls = await inPage(driver, `return t.dbSelect("SELECT id, youtube_url FROM songs WHERE org_id = ?", [args[0]]);`, session.orgId);
  const urlOf = new Map(urls.map((r) => [r.id, r.youtube_url]));
  // The week's automatic downloads off, and whatever they started finished,
  // so that only the queued songs run.
  await inPage(driver, "t.setAutoDownloadWeek(false); return true;");
  await waitFor("an empty queue", () => driver.executeScript("return Object.keys(window.__harmonelaTest.downloadQueue()).length === 0"), 60_000);
  await inPage(driver, "await new Promise((r) => setTimeout(r, 1000)); return true;");
  await driver.executeScript(INSTRUMENT);
  const loadBefore = load();
  // The page's main thread (the web process's first thread) and the host's.
  // (With more than one web process, the page's is the one that has run most.)
  const busiest = (pids) => pids.sort((a, b) => (schedOf(b)?.run ?? 0) - (schedOf(a)?.run ?? 0))[0];
  const pageThread = sampler(busiest(session.app.webProcesses()));
  const hostThread = sampler(session.app.applicationProcesses()[0]);

  // The page's own cost with nothing to do but count frames, for comparison.
  const idleFrom = performance.timeOrigin + performance.now();
  await inPage(driver, "await new Promise((r) => setTimeout(r, 2000)); return true;");
  const idleTo = performance.timeOrigin + performance.now();
  const idleRate = (thread) => thread.between(idleFrom, idleTo).run / ((idleTo - idleFrom) / 1000);
  const idle = { page: idleRate(pageThread), host: idleRate(hostThread) };

  const started = Date.now();
  await inPage(driver, "for (const [id, url] of args[0]) t.enqueueDownload(id, url); return true;", chosen.map((s) => [s.id, urlOf.get(s.id)]));
  await waitFor(
    "every download",
    () => driver.executeScript("return window.__harmonelaTest.downloadTrace.filter((e) => e.state === 'completed').length >= arguments[0]", chosen.length),
    600_000,
  );
  const wall = Date.now() - started;
  pageThread.stop();
  hostThread.stop();
  await driver.executeScript("window.__benchDownload.stop = true");
  const page = await driver.executeScript(`const b = window.__benchDownload;
    const done = {};
    for (const e of window.__harmonelaTest.downloadTrace)
      if (e.state === "completed") done[e.songId] = performance.timeOrigin + e.at;
    return { spawns: b.spawns, channels: b.channels, frames: b.frames, done };`);

  // The tool's clock, by the address it was given (each song has its own).
  const clockOf = new Map(ytdlp.clocks().map((c) => [c.target, c]));
  const songOf = new Map(chosen.map((s) => [urlOf.get(s.id), s.id]));

  const rows = [];
  for (const [channel, spawn] of Object.entries(page.spawns)) {
    const c = page.channels[channel];
    const t = clockOf.get(spawn.target);
    const doneAt = page.done[songOf.get(spawn.target)];
    if (!c?.firstPercent || !c.end || !t?.first || !doneAt) continue;
    const row = {
      start: t.begin - spawn.at, // the page's call until the tool runs
      answer: spawn.answered - spawn.at, // the page's call until the pid is back
      firstLine: c.firstPercent - t.first, // the first progress line, pipe to page
      endSeen: c.end - t.end, // the tool's end until the page hears of it
      lookup: doneAt - c.end, // the page's own completion work (file look-up)
      tool: t.end - t.begin,
      spawnAt: spawn.at,
      doneAt,
    };
    row.toFirst = row.start + row.firstLine;
    row.toDone = doneAt - t.end;
    row.host = row.toFirst + row.toDone;
    rows.push(row);
  }
  // From one song's completion to the next song's spawn call (the queue
  // starting the next job: its folder and tool checks).
  const order = [...rows].sort((a, b) => a.spawnAt - b.spawnAt);
  const between = order.slice(1).map((r, i) => r.spawnAt - order[i].doneAt).filter((g) => g >= 0);
  const col = (k) => rows.map((r) => r[k]);

  const first = Math.min(...Object.values(page.spawns).map((s) => s.at));
  const last = Math.max(...Object.values(page.done));
  const frames = page.frames.filter((t) => t >= first && t <= last);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);

  console.log(`${chosen.length} songs of ${(statSync(BIG).size / 1e6).toFixed(1)} MB, 50 progress lines each; all done in ${(wall / 1000).toFixed(1)} s (${rows.length} jobs measured)`);
  console.log(`tool's own time per job (its start, writing, lines):     ${fmt(col("tool"))}`);
  console.log(`host, spawn call -> the tool running:                     ${fmt(col("start"))}`);
  console.log(`      (spawn call -> pid answered on the page:            ${fmt(col("answer"))})`);
  console.log(`host, first progress line handed over -> on the page:     ${fmt(col("firstLine"))}`);
  console.log(`host, spawn call to first progress line (less the tool):  ${fmt(col("toFirst"))}`);
  console.log(`host, the tool ended -> its end on the page:              ${fmt(col("endSeen"))}`);
  console.log(`host, end on the page -> completed in the queue:          ${fmt(col("lookup"))}`);
  console.log(`host, the tool ended -> completed in the queue:           ${fmt(col("toDone"))}`);
  console.log(`host time per job (both):                                 ${fmt(col("host"))}  target <= 50 ms ${missed(Math.max(...col("host")), 50)}`);
  if (between.length) console.log(`queue, one song completed -> the next one's spawn call:   ${fmt(between)}`);
  console.log(
    `frames while downloading: ${gaps.length}, longest ${Math.max(...gaps).toFixed(1)} ms, p99 ${pct(gaps, 0.99).toFixed(1)} ms, ` +
      `${gaps.filter((g) => g > 50).length} over 50 ms  target: none over 50 ms ${missed(Math.max(...gaps), 50)}`,
  );
  const long = [];
  for (let i = 1; i < frames.length; i++) if (frames[i] - frames[i - 1] > 50) long.push(pageThread.between(frames[i - 1], frames[i]));
  if (long.length)
    console.log(
      `  in those frames the page's main thread ran ${long.reduce((n, x) => n + x.run, 0).toFixed(0)} ms ` +
        `and waited for a CPU ${long.reduce((n, x) => n + x.wait, 0).toFixed(0)} ms (of ${gaps.filter((g) => g > 50).reduce((n, g) => n + g, 0).toFixed(0)} ms); ` +
        `longest own run in one: ${Math.max(...long.map((x) => x.run)).toFixed(0)} ms`,
    );
  for (const [name, thread] of [["page", pageThread], ["host", hostThread]]) {
    const t = thread.between(first, last);
    console.log(
      `${name}'s main thread while downloading: ran ${t.run.toFixed(0)} ms (${((t.run / (last - first)) * 1000).toFixed(0)} ms per second; ` +
        `${idle[name].toFixed(0)} before the downloads, counting frames only), waited for a CPU ${t.wait.toFixed(0)} ms (of ${(last - first).toFixed(0)} ms)`,
    );
  }
  console.log(`machine load (1, 5, 15 min): before ${loadBefore}, after ${load()}`);
  // Every moment of every job, for a closer look.
  if (process.env.HARMONELA_BENCH_RAW)
    writeFileSync(process.env.HARMONELA_BENCH_RAW, JSON.stringify({ page, clocks: ytdlp.clocks() }, null, 1));
} finally {
  await session?.app.close();
  stopDisplay();
  await backend.stop();
}
