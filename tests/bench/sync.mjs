// Sync benchmark, run by scripts/bench-sync: an organisation of 5,000 songs,
// 30 ministries, 10,000 links, 300 services and 6,000 entries on the backend
// stand-in, then
//   - the five sync reads alone, from Node with supabase-js;
//   - the floor: the same rows bulk-loaded into a fresh cache database in one
//     transaction (better-sqlite3, the application's migrations);
//   - a first sync and an unchanged second sync in the real application.
// Prints figures and the targets next to them; judges nothing.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createClient } from "@supabase/supabase-js";
import { launchApp, stopDisplay } from "../e2e/harness.mjs";
import { dataHooksReady, inPage } from "../e2e/hooks.mjs";
import { BACKEND_URL as BACKEND, DEMO, KEY, startStandIn } from "../e2e/standin.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const Database = createRequire(join(repo, "ui/package.json"))("better-sqlite3");

const SIZES = { songs: 5000, groups: 30, links: 10000, services: 300, entries: 6000 };
const ORG = "b0000000-0000-4000-8000-000000000001";
const NEVER = "1970-01-01T00:00:00Z";
const RUNS = 3;

// The same selects as the sync engine (ui/data/sync.ts).
const READS = [
  ["songs", "id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at", "org_id"],
  ["groups", "id, org_id, name, color_index, updated_at", "org_id"],
  ["playlists", "id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at", "org_id"],
  ["song_groups", "song_id, group_id, songs!inner(org_id)", "songs.org_id"],
  ["playlist_songs", "playlist_id, section_id, song_id, position, group_id, section_label, playlists!inner(org_id)", "playlists.org_id"],
];

const SEED = `
begin;
insert into public.organizations (id, name, owner_id)
  select '${ORG}', 'Bench', id from auth.users where email = '${DEMO.email}';
insert into public.organization_members (org_id, user_id)
  select '${ORG}', id from auth.users where email = '${DEMO.email}';
insert into public.songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type)
  select md5('bench:song:' || i)::uuid, '${ORG}', 'https://www.youtube.com/watch?v=bench' || i,
         'Canção ' || i, 'Artista ' || (i % 250), 'https://i.ytimg.com/vi/bench' || i || '/hqdefault.jpg',
         120 + i % 300, (array['normal', 'playback', 'instrumental', 'vs'])[1 + i % 4]
  from generate_series(1, ${SIZES.songs}) i;
insert into public.groups (id, org_id, name, color_index)
  select md5('bench:group:' || g)::uuid, '${ORG}', 'Ministério ' || g, g % 8
  from generate_series(0, ${SIZES.groups - 1}) g;
-- Two ministries per song.
insert into public.song_groups (song_id, group_id)
  select md5('bench:song:' || i)::uuid, md5('bench:group:' || ((i + k * 7) % ${SIZES.groups}))::uuid
  from generate_series(1, ${SIZES.songs}) i, generate_series(0, 1) k;
insert into public.playlists (id, org_id, name, scheduled_at, scheduled_end)
  select md5('bench:service:' || p)::uuid, '${ORG}', 'Culto ' || p,
         timestamptz '2026-01-04 19:00+00' + p * interval '1 day',
         timestamptz '2026-01-04 21:00+00' + p * interval '1 day'
  from generate_series(1, ${SIZES.services}) p;
-- Twenty songs per service, in five sections of four.
insert into public.playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label)
  select md5('bench:service:' || p)::uuid, md5('bench:section:' || p || ':' || (k / 4))::uuid,
         md5('bench:song:' || (1 + (p * 20 + k) % ${SIZES.songs}))::uuid, k + 1,
         md5('bench:group:' || ((p + k / 4) % ${SIZES.groups}))::uuid, 'Parte ' || (k / 4 + 1)
  from generate_series(1, ${SIZES.services}) p, generate_series(0, ${SIZES.entries / SIZES.services - 1}) k;
commit;
`;

function seed(dir) {
  // The cluster listens only on its own socket folder, with trust for its owner.
  const sock = join(dir, "run");
  const asOwner = process.getuid() === 0 ? ["runuser", "-u", "postgres", "--"] : [];
  const [cmd, ...args] = [...asOwner, "psql", "-X", "-q", "-h", sock, "-U", "postgres", "-d", "harmonela", "-v", "ON_ERROR_STOP=1", "-f", "-"];
  execFileSync(cmd, args, { input: SEED, stdio: ["pipe", "ignore", "inherit"] });
}

async function readAll(client, orgId) {
  const answers = await Promise.all(
    READS.map(([table, columns, filter]) => {
      let q = client.from(table).select(columns).eq(filter, orgId);
      if (filter === "org_id") q = q.gte("updated_at", NEVER);
      return q;
    }),
  );
  return answers.map(({ data, error }, i) => {
    if (error) throw new Error(`${READS[i][0]}: ${error.message}`);
    return data;
  });
}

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
// answers the time of that load. With `thenResync`, it then answers instead
// the time of the writes of an unchanged re-sync (the two link tables only:
// nothing else changed), each statement committed on its own as the host does.
function bulkLoad([songs, groups, playlists, links, entries], { thenResync = false } = {}) {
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
    let ms = performance.now() - t0;
    if (thenResync) {
      const t1 = performance.now();
      for (const r of links) link.run(r.song_id, r.group_id);
      for (const id of new Set(entries.map((e) => e.playlist_id))) clear.run(id);
      for (const r of entries) entry.run(r.playlist_id, r.section_id, r.song_id, r.position, r.group_id, r.section_label);
      ms = performance.now() - t1;
    }
    db.close();
    return ms;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0).padStart(7)} ms`;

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
    const resyncWrites = median(Array.from({ length: RUNS }, () => bulkLoad(rows, { thenResync: true })));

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
       const first = await run();
       const again = [];
       for (let i = 0; i < args[3]; i++) again.push(await run());
       // The same five reads through the application's client (host HTTP
       // service and bridge): what the sync pays before its first write.
       const appReads = [];
       for (let i = 0; i < args[3]; i++) {
         const t0 = performance.now();
         const answers = await Promise.all(args[4].map(([table, columns, filter]) => {
           let q = t.supabase.from(table).select(columns).eq(filter, args[2]);
           return filter === "org_id" ? q.gte("updated_at", args[5]) : q;
         }));
         for (const a of answers) if (a.error) throw new Error(a.error.message);
         appReads.push(performance.now() - t0);
       }
       const counts = await t.dbSelect(
         "SELECT (SELECT count(*) FROM songs WHERE org_id = ?1) AS songs, (SELECT count(*) FROM playlist_songs) AS entries", [args[2]]);
       return { first, again, appReads, counts: counts[0] };`,
      DEMO.email,
      DEMO.password,
      ORG,
      RUNS,
      READS,
      NEVER,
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
    line("re-sync writes, one commit each (better-sqlite3)", resyncWrites);
    line("five reads through the application's client", median(timed.appReads));
    line("first syncOrg in the application (one run)", timed.first, `≤ ${ms(10 * floor).trim()} (10 × floor): ${timed.first <= 10 * floor ? "met" : "MISSED"}`);
    line("unchanged re-sync in the application", resync, `< ${ms(150 + reads).trim()} (150 ms + reads): ${resync < 150 + reads ? "met" : "MISSED"}`);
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
