// Sync benchmark, run by scripts/bench-sync: an organisation of 5,000 songs,
// 30 ministries, 10,000 links, 300 services and 6,000 entries on the backend
// stand-in, which answers at most 1,000 rows a request like the hosted
// project, then
//   - the five sync reads alone, from Node with supabase-js, each in pages of
//     1,000 rows (the first page counts the rows, the others go at once);
//   - the floor: the same rows bulk-loaded into a fresh cache database in one
//     transaction (better-sqlite3, the application's migrations);
//   - a first sync and an unchanged second sync in the real application,
//     the first one's steps (marks left by the sync engine) beside it.
// Prints figures and the targets next to them, MISSED beside one over it.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import { launchApp, stopDisplay } from "../e2e/harness.mjs";
import { dataHooksReady, inPage } from "../e2e/hooks.mjs";
import { BACKEND_URL as BACKEND, DEMO, KEY, startStandIn } from "../e2e/standin.mjs";
import { NEVER, ORG, PAGE, READS, SIZES, readAll, seed } from "./largeOrg.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const Database = createRequire(join(repo, "ui/package.json"))("better-sqlite3");

const RUNS = 3;

// The statement texts, taken from the interface's catalogue itself.
function statements() {
  const text = readFileSync(join(repo, "ui/data/statements.ts"), "utf8");
  const get = (name) => {
    const m = text.match(new RegExp(`export const ${name} =\\s*"([^"]+)"`));
    if (!m) throw new Error(`no ${name} in statements.ts`);
    return m[1];
  };
  return Object.fromEntries(
    ["UPSERT_SONG", "UPSERT_GROUP", "UPSERT_PLAYLIST", "UPSERT_SONG_GROUP", "DELETE_PLAYLIST_SONGS", "INSERT_PLAYLIST_SONG"].map((n) => [n, get(n)]),
  );
}

// Bulk-loads the rows into a fresh cache database in one transaction and
// answers the time of that load.
function bulkLoad([songs, groups, playlists, links, entries]) {
  const dir = mkdtempSync(join(tmpdir(), "harmonela-bench-floor-"));
  try {
    const db = new Database(join(dir, "harmonela.db"));
    // As the host opens the cache.
    db.pragma("foreign_keys = ON");
    db.pragma("journal_mode = WAL");
    db.pragma("synchronous = NORMAL");
    const migrations = join(repo, "src/lib/migrations");
    for (const f of readdirSync(migrations).filter((f) => f.endsWith(".sql")).sort()) {
      db.exec(readFileSync(join(migrations, f), "utf8"));
    }
    const s = statements();
    const song = db.prepare(s.UPSERT_SONG);
    const group = db.prepare(s.UPSERT_GROUP);
    const playlist = db.prepare(s.UPSERT_PLAYLIST);
    const link = db.prepare(s.UPSERT_SONG_GROUP);
    const clear = db.prepare(s.DELETE_PLAYLIST_SONGS);
    const entry = db.prepare(s.INSERT_PLAYLIST_SONG);
    const t0 = performance.now();
    db.transaction(() => {
      for (const r of songs) {
        song.run(r.id, r.org_id, r.youtube_url, r.title, r.artist, r.thumbnail_url, r.duration_seconds, r.song_type ?? "normal", r.created_at, r.updated_at);
      }
      for (const r of groups) group.run(r.id, r.org_id, r.name, r.color_index ?? 0, r.updated_at);
      for (const r of playlists) playlist.run(r.id, r.org_id, r.name, r.scheduled_at, r.scheduled_end, r.created_at, r.updated_at);
      for (const r of links) link.run(r.song_id, r.group_id);
      for (const id of new Set(entries.map((e) => e.playlist_id))) clear.run(id);
      for (const r of entries) entry.run(r.playlist_id, r.section_id, r.song_id, r.position, r.group_id, r.section_label);
    })();
    const ms = performance.now() - t0;
    db.close();
    return ms;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0).padStart(7)} ms`;

// The server answers as many connections at once as it has threads, and a
// kept-alive connection holds its thread for 5 s once idle. The Node reads
// (two clients, each opening a connection per page in flight) and then the
// application's would queue behind each other's idle connections, which
// put seconds-long outliers into the floor and the figures; the hosted
// project has no such limit.
process.env.HARMONELA_BACKEND_THREADS ??= "48";

async function main() {
  const backend = await startStandIn({ log: (m) => console.error(m) });
  let app;
  try {
    seed(backend.dir);
    const client = createClient(BACKEND, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
    const { error } = await client.auth.signInWithPassword(DEMO);
    if (error) throw error;

    // The backend gzips JSON answers for a client that accepts it, as the
    // hosted one does; Node's fetch and the application both ask for it. The
    // same reads with plain answers are shown beside them.
    const plainFetch = (url, init = {}) => {
      const headers = new Headers(init.headers);
      headers.set("Accept-Encoding", "identity");
      return fetch(url, { ...init, headers });
    };
    const plainClient = createClient(BACKEND, KEY, {
      auth: { persistSession: false, autoRefreshToken: false },
      global: { fetch: plainFetch },
    });
    if ((await plainClient.auth.signInWithPassword(DEMO)).error) throw new Error("sign-in failed");

    const timeReads = async (c) => {
      let rows;
      const times = [];
      for (let i = 0; i < RUNS + 1; i++) {
        const t0 = performance.now();
        rows = await readAll(c, ORG);
        if (i > 0) times.push(performance.now() - t0); // the first warms the server up
      }
      return { rows, time: median(times) };
    };
    const { rows, time: reads } = await timeReads(client);
    const { time: plainReads } = await timeReads(plainClient);
    const got = rows.map((r) => r.length);
    const want = [SIZES.songs, SIZES.groups, SIZES.services, SIZES.links, SIZES.entries];
    if (got.join() !== want.join()) throw new Error(`read ${got} rows, seeded ${want}`);
    const load = median(Array.from({ length: RUNS }, () => bulkLoad(rows)));
    const floor = reads + load;

    app = await launchApp();
    const { driver } = app;
    await dataHooksReady(driver);
    await driver.manage().setTimeouts({ script: 600_000 });
    const timed = await inPage(
      driver,
      `const { error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
       if (error) throw error;
       await t.dbSelect("SELECT 1"); // the cache is open before the clock starts
       const run = async () => { const t0 = performance.now(); await t.syncOrg(args[2]); return performance.now() - t0; };
       performance.clearMarks();
       const first = await run();
       // The first run's steps, from the marks the sync engine leaves.
       const steps = performance.getEntriesByType("mark").filter((m) => m.name.startsWith("harmonela:sync "))
         .map((m) => [m.name.slice("harmonela:sync ".length), m.startTime]);
       const again = [];
       for (let i = 0; i < args[3]; i++) again.push(await run());
       // The same five reads through the application's client (host HTTP
       // service and bridge), in pages: what the sync pays before its first write.
       const page = async ([table, columns, filter, order]) => {
         const query = (count) => {
           let q = t.supabase.from(table).select(columns, count ? { count: "exact" } : undefined).eq(filter, args[2]);
           if (filter === "org_id") q = q.gte("updated_at", args[5]);
           for (const column of order) q = q.order(column);
           return q;
         };
         const first = await query(true).range(0, args[6] - 1);
         if (first.error) throw new Error(first.error.message);
         const rest = [];
         for (let from = args[6]; from < first.count; from += args[6]) rest.push(query(false).range(from, from + args[6] - 1));
         for (const a of await Promise.all(rest)) if (a.error) throw new Error(a.error.message);
       };
       const appReads = [];
       for (let i = 0; i < args[3]; i++) {
         const t0 = performance.now();
         await Promise.all(args[4].map(page));
         appReads.push(performance.now() - t0);
       }
       const counts = await t.dbSelect(
         "SELECT (SELECT count(*) FROM songs WHERE org_id = ?1) AS songs, (SELECT count(*) FROM playlist_songs) AS entries", [args[2]]);
       return { first, again, appReads, counts: counts[0], steps };`,
      DEMO.email,
      DEMO.password,
      ORG,
      RUNS,
      READS,
      NEVER,
      PAGE,
    );
    if (timed.counts.songs !== SIZES.songs || timed.counts.entries !== SIZES.entries) {
      throw new Error(`the application's cache holds ${JSON.stringify(timed.counts)}`);
    }
    const resync = median(timed.again);

    const line = (label, value, target) => console.log(`${label.padEnd(50)}${ms(value)}${target ? `   target ${target}` : ""}`);
    console.log(
      `organisation: ${SIZES.songs} songs, ${SIZES.groups} ministries, ${SIZES.links} links, ${SIZES.services} services, ${SIZES.entries} entries`,
    );
    console.log(`(median of ${RUNS} runs unless said otherwise)`);
    line("five reads alone (Node, supabase-js)", reads);
    line("  the same with uncompressed answers", plainReads);
    line("bulk load, one transaction (better-sqlite3)", load);
    line("floor (reads + bulk load)", floor);
    line("first syncOrg in the application (one run)", timed.first, `≤ ${ms(1.5 * floor).trim()} (1.5 × floor): ${timed.first <= 1.5 * floor ? "met" : "MISSED"}`);
    const start = timed.steps.find(([name]) => name === "start")?.[1];
    if (start !== undefined) {
      let before = start;
      for (const [name, at] of timed.steps.filter(([name]) => name !== "start")) {
        line(`  ${name}`, at - before);
        before = at;
      }
    }
    line("unchanged re-sync in the application", resync, `≤ ${ms(2 * floor).trim()} (2 × floor): ${resync <= 2 * floor ? "met" : "MISSED"}`);
    line("  the five reads through the application's client", median(timed.appReads));
  } finally {
    await app?.close();
    stopDisplay();
    await backend.stop();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
