// The week's automatic downloads at size: the second demo church, its own
// service removed, is open on the services list; then five services in the
// coming week with 40 new songs are made on the backend stand-in, a sync
// brings them, and the figures are printed. Asserts nothing.
//   scripts/bench-week-downloads
// - queued after the sync: from the sync's end to the last automatic entry
//   entering the queue (target within 1 s);
// - frames: the gaps between the page's animation frames from the sync's end
//   until the last song landed (target: longest under 50 ms).
import { execFileSync } from "node:child_process";
import { stopDisplay, launchApp, waitFor } from "../e2e/harness.mjs";
import { dataHooksReady, inPage } from "../e2e/hooks.mjs";
import { DEMO, startStandIn } from "../e2e/standin.mjs";
import { ytDlpStandIn } from "../e2e/ytdlp.mjs";
// `missed` writes MISSED beside a figure over its target; the idle page's
// frames, measured in the same run, are the floor the download frames stand on.
import { missed } from "./startFloor.mjs";

const MEMBER = { email: "outra@harmonela.local", password: DEMO.password };
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const backend = await startStandIn();
const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 20, YTDLP_STEPS: 10 });
let app;
try {
  app = await launchApp({ beforeLaunch: ytdlp.install });
  const { driver } = app;
  await dataHooksReady(driver);
  await waitFor("the media hooks", () => driver.executeScript("return window.__harmonelaTest?.mediaReady === true"));
  // The church's own service goes first, so the start-up sync finds an empty week.
  const orgId = await inPage(
    driver,
    `const { error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
     if (error) throw new Error(error.message);
     const { data: orgs } = await t.supabase.from("organizations").select("id");
     const { data: services } = await t.supabase.from("playlists").select("id");
     for (const s of services) await t.supabase.rpc("delete_playlist", { p_id: s.id });
     t.setOrgId(orgs[0].id);
     return orgs[0].id;`,
    MEMBER.email,
    MEMBER.password,
  );
  await inPage(driver, `t.navigate("/services"); return true;`);
  await waitFor("the services list", () => driver.executeScript("return document.querySelector('.auto-download-switch') !== null"), 20_000);
  await waitFor("the start-up sync", () => inPage(driver, "return (await t.getLastSync(args[0])) !== null;", orgId), 30_000);

  // Made on the backend after that: the next sync brings all of it.
  await inPage(
    driver,
    `const orgId = args[0];
     const { data: { user } } = await t.supabase.auth.getUser();
     const songs = [];
     for (let i = 0; i < 40; i++) songs.push({ org_id: orgId, youtube_url: "https://www.youtube.com/watch?v=bench" + String(i).padStart(6, "0"),
       title: "Música " + (i + 1), artist: "Banco", duration_seconds: 200, song_type: "normal", added_by: user.id });
     const { data: made, error: e1 } = await t.supabase.from("songs").insert(songs).select("id");
     if (e1) throw new Error(e1.message);
     const hour = 3600000;
     for (let s = 0; s < 5; s++) {
       const start = new Date(Date.now() + (s + 1) * 30 * hour);
       const { data, error: e2 } = await t.supabase.rpc("create_playlist", { p_org_id: orgId, p_name: "Culto " + (s + 1),
         p_scheduled_at: start.toISOString(), p_scheduled_end: new Date(start.getTime() + 2 * hour).toISOString() });
       if (e2 || !data.ok) throw new Error(e2?.message ?? JSON.stringify(data));
       const section = crypto.randomUUID();
       for (const song of made.filter((_, i) => i % 5 === s)) {
         const { data: added, error: e3 } = await t.supabase.rpc("add_song_to_playlist", { p_playlist_id: data.id, p_song_id: song.id,
           p_section_id: section, p_section_label: "Louvor" });
         if (e3 || !added.ok) throw new Error(e3?.message ?? JSON.stringify(added));
       }
     }
     return true;`,
    orgId,
  );
  const syncEnd = await inPage(
    driver,
    `const now = () => performance.timeOrigin + performance.now();
     const b = (window.__benchWeek = { frames: [] });
     const tick = () => { b.frames.push(now()); if (!b.stop) requestAnimationFrame(tick); };
     requestAnimationFrame(tick);
     // The same page idle first: what the machine alone does to frames.
     await new Promise((r) => setTimeout(r, 5000));
     b.idleEnd = now();
     await t.syncOrg(args[0]);
     return now();`,
    orgId,
  );
  const total = await waitFor(
    "the week's songs to land",
    async () => {
      const prep = await inPage(driver, "return t.weekPrep();");
      const left = Object.values(await inPage(driver, "return t.downloadQueue();")).filter((e) => e.lane === "auto");
      return prep.weekSongIds.length >= 40 && left.length === 0 ? prep.weekSongIds.length : null;
    },
    600_000,
  );
  const page = await driver.executeScript(`const b = window.__benchWeek; b.stop = true;
    const auto = window.__harmonelaTest.downloadTrace.filter((e) => e.state === "queued");
    return { idleEnd: b.idleEnd, frames: b.frames, queued: auto.map((e) => performance.timeOrigin + e.at), done: window.__harmonelaTest.downloadTrace.filter((e) => e.state === "completed").map((e) => performance.timeOrigin + e.at) };`);
  const lastDone = Math.max(...page.done);
  const frames = page.frames.filter((t) => t >= syncEnd && t <= lastDone);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const idle = page.frames.filter((t) => t <= page.idleEnd);
  const idleGaps = idle.slice(1).map((t, i) => t - idle[i]);
  const queuedAfter = page.queued.filter((t) => t >= syncEnd - 60_000);
  if (queuedAfter.length === 0) throw new Error("nothing was queued after the sync");
  console.log(`${total} songs in the week's services, ${page.done.length} downloads`);
  console.log(
    `last automatic entry queued ${(Math.max(...queuedAfter) - syncEnd).toFixed(1)} ms after the sync's end ` +
      `(${queuedAfter.length} entries)  target within 1000 ms ${missed(Math.max(...queuedAfter) - syncEnd, 1000)}`,
  );
  console.log(
    `frames while downloading: ${gaps.length}, longest ${Math.max(...gaps).toFixed(1)} ms, p99 ${pct(gaps, 0.99).toFixed(1)} ms, ` +
      `${gaps.filter((g) => g > 50).length} over 50 ms  target: longest under 50 ms ${missed(Math.max(...gaps), 50)}`,
  );
  console.log(
    `frames of the idle page over 5 s before: ${idleGaps.length}, longest ${Math.max(...idleGaps).toFixed(1)} ms, ` +
      `${idleGaps.filter((g) => g > 50).length} over 50 ms (the machine's share)`,
  );
  console.log(`machine load (1 min) at the end: ${execFileSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).split(" ")[0]}`);
} finally {
  await app?.close();
  stopDisplay();
  await backend.stop();
}
