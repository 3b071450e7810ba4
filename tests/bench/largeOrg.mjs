// The large organisation of the sync benchmark and the kill trial: 5,000
// songs, 30 ministries, 10,000 links, 300 services and 6,000 entries, seeded
// straight into the backend stand-in's database, and the sync's reads of it
// in pages, as the sync engine (ui/data/sync.ts) asks for them.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { DEMO } from "../e2e/standin.mjs";

export const SIZES = { songs: 5000, groups: 30, links: 10000, services: 300, entries: 6000 };
export const ORG = "b0000000-0000-4000-8000-000000000001";
export const NEVER = "1970-01-01T00:00:00Z";

// The same selects and orders as the sync engine (ui/data/sync.ts).
export const READS = [
  ["songs", "id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at", "org_id", ["id"]],
  ["groups", "id, org_id, name, color_index, updated_at", "org_id", ["id"]],
  ["playlists", "id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at", "org_id", ["id"]],
  ["song_groups", "song_id, group_id, songs!inner(org_id)", "songs.org_id", ["song_id", "group_id"]],
  ["playlist_songs", "playlist_id, section_id, song_id, position, group_id, section_label, playlists!inner(org_id)", "playlists.org_id", ["playlist_id", "section_id", "song_id"]],
];
export const PAGE = 1000;

export const SEED = `
begin;
insert into public.organizations (id, name, owner_id)
  select '${ORG}', 'Bench', id from auth.users where email = '${DEMO.email}';
insert into public.organization_members (org_id, user_id)
  select '${ORG}', id from auth.users where email = '${DEMO.email}';
insert into public.songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type)
  select md5('bench:song:' || i)::uuid, '${ORG}', 'https://www.youtube.com/watch?v=bench' || lpad(i::text, 6, '0'),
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

/** Runs SQL text as the database owner in the stand-in whose data folder is `dir`. */
export function runSql(dir, sql) {
  // The cluster listens only on its own socket folder, with trust for its owner.
  const sock = join(dir, "run");
  const asOwner = process.getuid() === 0 ? ["runuser", "-u", "postgres", "--"] : [];
  const [cmd, ...args] = [...asOwner, "psql", "-X", "-q", "-h", sock, "-U", "postgres", "-d", "harmonela", "-v", "ON_ERROR_STOP=1", "-f", "-"];
  execFileSync(cmd, args, { input: sql, stdio: ["pipe", "ignore", "inherit"] });
}

export function seed(dir) {
  runSql(dir, SEED);
}

// One read, every page: the first counts the rows, the others go at once.
async function readPaged(client, [table, columns, filter, order], orgId) {
  const query = (count) => {
    let q = client.from(table).select(columns, count ? { count: "exact" } : undefined).eq(filter, orgId);
    if (filter === "org_id") q = q.gte("updated_at", NEVER);
    for (const column of order) q = q.order(column);
    return q;
  };
  const first = await query(true).range(0, PAGE - 1);
  if (first.error) throw new Error(`${table}: ${first.error.message}`);
  const rest = [];
  for (let from = PAGE; from < first.count; from += PAGE) rest.push(query(false).range(from, from + PAGE - 1));
  const pages = await Promise.all(rest);
  for (const p of pages) if (p.error) throw new Error(`${table}: ${p.error.message}`);
  return [first.data, ...pages.map((p) => p.data)].flat();
}

export const readAll = (client, orgId) => Promise.all(READS.map((read) => readPaged(client, read, orgId)));

