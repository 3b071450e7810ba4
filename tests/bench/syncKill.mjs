// Kill trial of the sync, run by scripts/trial-sync-kill: the application is
// killed (SIGKILL) at random moments of a first sync of the large
// organisation; after each kill the cache file must open, pass SQLite's
// integrity check, and hold either nothing of the organisation or all of it,
// every service with either none of its entries (its old state) or exactly
// the backend's (its new one). Prints one line per kill and a summary; exits
// with 1 when any kill left the cache otherwise.
//
// usage: node tests/bench/syncKill.mjs [kills]     (default 20)
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import { launchApp, removeHome, sleep, stopDisplay } from "../e2e/harness.mjs";
import { dataHooksReady, inPage } from "../e2e/hooks.mjs";
import { BACKEND_URL as BACKEND, DEMO, KEY, startStandIn } from "../e2e/standin.mjs";
import { ORG, SIZES, readAll, seed } from "./largeOrg.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const Database = createRequire(join(repo, "ui/package.json"))("better-sqlite3");
const KILLS = Number(process.argv[2] ?? 20);

const entryKey = (e) => JSON.stringify([e.section_id, e.song_id, e.position, e.group_id ?? null, e.section_label ?? null]);

// The application's own process.
function appPid(app) {
  const pids = app.applicationProcesses();
  if (pids.length !== 1) throw new Error(`expected one application process, found ${pids.join(", ") || "none"}`);
  return pids[0];
}

// Signs in, starts the first sync without waiting, answers when it started.
async function startSync(app) {
  await dataHooksReady(app.driver);
  await inPage(
    app.driver,
    `const { error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
     if (error) throw error;
     await t.dbSelect("SELECT 1");
     window.__syncDone = false;
     t.syncOrg(args[2]).then(() => (window.__syncDone = true), (e) => (window.__syncDone = String(e)));`,
    DEMO.email,
    DEMO.password,
    ORG,
  );
  return performance.now();
}

// What a killed run left in the cache file: null when it is sound, else why not.
function judge(file, backendEntries) {
  const db = new Database(file);
  try {
    const integrity = db.pragma("integrity_check", { simple: true });
    if (integrity !== "ok") return { state: "broken", why: `integrity_check: ${integrity}` };
    const count = (sql) => db.prepare(sql).get(ORG).n;
    const counts = {
      songs: count("SELECT count(*) n FROM songs WHERE org_id = ?"),
      groups: count("SELECT count(*) n FROM groups WHERE org_id = ?"),
      services: count("SELECT count(*) n FROM playlists WHERE org_id = ?"),
      links: count("SELECT count(*) n FROM song_groups sg JOIN songs s ON s.id = sg.song_id WHERE s.org_id = ?"),
      entries: count("SELECT count(*) n FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id WHERE p.org_id = ?"),
      marks: count("SELECT count(*) n FROM sync_metadata WHERE key = 'last_sync_' || ?"),
    };
    const none = Object.values(counts).every((n) => n === 0);
    const all = counts.songs === SIZES.songs && counts.groups === SIZES.groups && counts.services === SIZES.services &&
      counts.links === SIZES.links && counts.entries === SIZES.entries && counts.marks === 1;
    if (!none && !all) return { state: "partial", why: JSON.stringify(counts) };
    // Each service: none of its entries, or exactly the backend's.
    const held = new Map();
    for (const e of db.prepare("SELECT * FROM playlist_songs").all()) {
      if (!held.has(e.playlist_id)) held.set(e.playlist_id, new Set());
      held.get(e.playlist_id).add(entryKey(e));
    }
    for (const [service, keys] of held) {
      const want = backendEntries.get(service);
      if (!want || keys.size !== want.size || [...keys].some((k) => !want.has(k))) {
        return { state: "partial", why: `service ${service}: ${keys.size} entries, not the backend's ${want?.size ?? 0}` };
      }
    }
    return { state: none ? "before" : "after", why: null };
  } finally {
    db.close();
  }
}

async function main() {
  const backend = await startStandIn({ log: (m) => console.error(m) });
  try {
    seed(backend.dir);
    const client = createClient(BACKEND, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
    if ((await client.auth.signInWithPassword(DEMO)).error) throw new Error("sign-in failed");
    const [, , , , entries] = await readAll(client, ORG);
    const backendEntries = new Map();
    for (const e of entries) {
      if (!backendEntries.has(e.playlist_id)) backendEntries.set(e.playlist_id, new Set());
      backendEntries.get(e.playlist_id).add(entryKey(e));
    }

    // How long a whole first sync takes here: the kills fall inside that time.
    const probe = await launchApp();
    let span;
    try {
      const t0 = await startSync(probe);
      for (;;) {
        const done = await probe.driver.executeScript("return window.__syncDone");
        if (done === true) break;
        if (typeof done === "string") throw new Error(`the sync failed: ${done}`);
        await sleep(20);
      }
      span = performance.now() - t0;
    } finally {
      await probe.close();
    }
    console.log(`a whole first sync took ${span.toFixed(0)} ms; killing at random moments up to ${(1.2 * span).toFixed(0)} ms`);

    const tally = { before: 0, after: 0, partial: 0, broken: 0 };
    for (let i = 1; i <= KILLS; i++) {
      const app = await launchApp({ keepHome: true });
      const delay = Math.random() * 1.2 * span;
      let finished = false;
      try {
        await startSync(app);
        await sleep(delay);
        finished = (await app.driver.executeScript("return window.__syncDone")) === true;
        process.kill(appPid(app), "SIGKILL");
      } finally {
        await app.close();
      }
      const file = join(app.env.XDG_CONFIG_HOME, "com.harmonela.app", "harmonela.db");
      const verdict = judge(file, backendEntries);
      removeHome(app.env);
      tally[verdict.state]++;
      console.log(
        `kill ${String(i).padStart(2)} at ${delay.toFixed(0).padStart(5)} ms: ${verdict.state}` +
          `${finished ? " (the sync had ended)" : ""}${verdict.why ? ` — ${verdict.why}` : ""}`,
      );
    }
    console.log(
      `${KILLS} kills: ${tally.before} left the cache as before the sync, ${tally.after} with the whole organisation, ` +
        `${tally.partial} half-written, ${tally.broken} broken`,
    );
    return tally.partial + tally.broken === 0;
  } finally {
    stopDisplay();
    await backend.stop();
  }
}

main().then(
  (sound) => process.exit(sound ? 0 : 1),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
