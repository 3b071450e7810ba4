// Tables through the official client: the five reads of the sync with their
// exact select strings, single and maybe-single reads, writes, the REST
// layer's errors, and that no request text reaches SQL except as data.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';
import { newClient, api, URL as BASE, KEY } from './helpers.mjs';
import { newChurch, addSongs, must, videoUrl } from './churches.mjs';

const DEMO_PASSWORD = process.env.HARMONELA_DEMO_PASSWORD ?? 'harmonela123';
const EPOCH = '1970-01-01T00:00:00Z';

// The sync's reads, as the interface sends them.
const SYNC = {
  songs: 'id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at',
  groups: 'id, org_id, name, color_index, updated_at',
  playlists: 'id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at',
  song_groups: 'song_id, group_id, songs!inner(org_id)',
  playlist_songs: 'playlist_id, section_id, song_id, position, group_id, section_label, playlists!inner(org_id)',
};

function syncReads(client, orgId, since = EPOCH) {
  return Promise.all([
    client.from('songs').select(SYNC.songs).eq('org_id', orgId).gte('updated_at', since),
    client.from('groups').select(SYNC.groups).eq('org_id', orgId).gte('updated_at', since),
    client.from('playlists').select(SYNC.playlists).eq('org_id', orgId).gte('updated_at', since),
    client.from('song_groups').select(SYNC.song_groups).eq('songs.org_id', orgId),
    client.from('playlist_songs').select(SYNC.playlist_songs).eq('playlists.org_id', orgId),
  ]);
}

async function demoMember(email) {
  const client = newClient();
  must(await client.auth.signInWithPassword({ email, password: DEMO_PASSWORD }), `sign in ${email}`);
  const orgs = must(await client.from('organizations').select('id, name'), 'organizations');
  assert.equal(orgs.length, 1, `${email} belongs to one church`);
  return { client, orgId: orgs[0].id };
}

// Backend timestamps carry microseconds, finer than Date.
function micros(ts) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(.*)$/.exec(ts);
  return BigInt(Date.parse(m[1] + m[3])) * 1000n + BigInt((m[2] ?? '').padEnd(6, '0').slice(0, 6));
}

const columns = (select) => select.split(', ').map((c) => c.replace(/!inner\(.*\)$/, ''));

describe('the five sync reads', () => {
  let demo;
  let other;
  before(async () => {
    demo = await demoMember('demo@harmonela.local');
    other = await demoMember('outra@harmonela.local');
  });

  test('return exactly the organisation\'s rows, with the requested columns in order', async () => {
    const [songs, groups, playlists, links, entries] = (await syncReads(demo.client, demo.orgId))
      .map((r, i) => must(r, Object.keys(SYNC)[i]));
    for (const [name, rows] of [['songs', songs], ['groups', groups], ['playlists', playlists]]) {
      assert.ok(rows.length > 0, `${name}: the demo has rows`);
      for (const row of rows) {
        assert.deepEqual(Object.keys(row), columns(SYNC[name]), name);
        assert.equal(row.org_id, demo.orgId, name);
      }
    }
    const songIds = new Set(songs.map((s) => s.id));
    const allVisible = must(await demo.client.from('songs').select('id'), 'every visible song');
    assert.deepEqual(new Set(allVisible.map((s) => s.id)), songIds, 'no song of the church is missing');

    assert.ok(links.length > 0 && entries.length > 0);
    for (const link of links) {
      assert.deepEqual(Object.keys(link), columns(SYNC.song_groups));
      assert.deepEqual(link.songs, { org_id: demo.orgId });
      assert.ok(songIds.has(link.song_id));
    }
    const serviceIds = new Set(playlists.map((p) => p.id));
    for (const entry of entries) {
      assert.deepEqual(Object.keys(entry), columns(SYNC.playlist_songs));
      assert.deepEqual(entry.playlists, { org_id: demo.orgId });
      assert.ok(serviceIds.has(entry.playlist_id));
      assert.ok(Number.isInteger(entry.position));
    }
  });

  test('read nothing of another church, and the other church reads only its own', async () => {
    for (const r of await syncReads(other.client, demo.orgId)) assert.deepEqual(must(r, 'cross read'), []);
    const [songs, , , links] = await syncReads(other.client, other.orgId);
    assert.ok(must(songs, 'own songs').length > 0);
    for (const link of must(links, 'own links')) assert.equal(link.songs.org_id, other.orgId);
  });

  test('the updated_at filter is inclusive and narrows the three main reads', async () => {
    const songs = must(await demo.client.from('songs').select(SYNC.songs).eq('org_id', demo.orgId)
      .gte('updated_at', EPOCH), 'songs');
    const latest = songs.map((s) => s.updated_at).sort((a, b) => (micros(a) < micros(b) ? -1 : 1)).at(-1);
    const since = must(await demo.client.from('songs').select(SYNC.songs).eq('org_id', demo.orgId)
      .gte('updated_at', latest), 'songs since the latest');
    const expected = songs.filter((s) => micros(s.updated_at) >= micros(latest)).map((s) => s.id).sort();
    assert.ok(expected.length >= 1);
    assert.deepEqual(since.map((s) => s.id).sort(), expected);
    const future = new Date(Date.now() + 86400_000).toISOString();
    for (const r of (await syncReads(demo.client, demo.orgId, future)).slice(0, 3)) assert.deepEqual(must(r, 'future'), []);
  });

  test('answers gzip-encoded to a client that accepts it, with the length of what is sent', async () => {
    const { data } = await demo.client.auth.getSession();
    const target = new globalThis.URL(`/rest/v1/songs?select=*&org_id=eq.${demo.orgId}`, BASE);
    // node:http leaves the body as it came over the wire.
    const raw = (headers) => new Promise((resolve, reject) => {
      http.get(target, { headers: { apikey: KEY, Authorization: `Bearer ${data.session.access_token}`, ...headers } }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      }).on('error', reject);
    });
    const plain = await raw({});
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.ok(plain.body.length > 1024, 'the demo songs make an answer worth compressing');
    const cases = [
      ['gzip', true],
      ['br, gzip;q=0.5', true],
      ['gzip;q=0', false],
      ['identity', false],
    ];
    for (const [accept, encoded] of cases) {
      const got = await raw({ 'Accept-Encoding': accept });
      assert.equal(got.status, 200, accept);
      assert.equal(Number(got.headers['content-length']), got.body.length, accept);
      assert.equal(got.headers['content-encoding'], encoded ? 'gzip' : undefined, accept);
      assert.deepEqual(encoded ? gunzipSync(got.body) : got.body, plain.body, accept);
    }
    // A range is cut from the plain answer.
    const ranged = await raw({ 'Accept-Encoding': 'gzip', Range: 'bytes=0-9' });
    assert.equal(ranged.headers['content-encoding'], undefined);
  });

  test('signed out, the reads are refused', async () => {
    const { error, status } = await newClient().from('songs').select(SYNC.songs).eq('org_id', demo.orgId);
    assert.equal(error?.code, '42501');
    assert.equal(status, 401);
  });
});

describe('single and maybe-single reads', () => {
  let church;
  let songs;
  before(async () => {
    church = await newChurch('Igreja Leituras');
    songs = await addSongs(church, 2);
  });

  test('answer one row, null, or PGRST116 as the client expects', async () => {
    const q = () => church.client.from('songs').select('id');
    const cases = [
      ['single, one row', q().eq('id', songs[0].id).single(), { data: { id: songs[0].id } }],
      ['single, no row', q().eq('id', '00000000-0000-4000-8000-000000000000').single(), { code: 'PGRST116', status: 406 }],
      ['single, two rows', q().eq('org_id', church.orgId).single(), { code: 'PGRST116', status: 406 }],
      ['maybe-single, one row', q().eq('youtube_url', songs[1].youtube_url).eq('org_id', church.orgId).maybeSingle(),
        { data: { id: songs[1].id } }],
      ['maybe-single, no row', q().eq('youtube_url', 'https://www.youtube.com/watch?v=absent00000').eq('org_id', church.orgId)
        .maybeSingle(), { data: null }],
      ['maybe-single, two rows', q().eq('org_id', church.orgId).maybeSingle(), { code: 'PGRST116', status: 406 }],
    ];
    for (const [what, request, expected] of cases) {
      const { data, error, status } = await request;
      if ('data' in expected) {
        assert.equal(error, null, what);
        assert.deepEqual(data, expected.data, what);
      } else {
        assert.equal(error?.code, expected.code, what);
        assert.equal(status, expected.status, what);
        assert.equal(data, null, what);
      }
    }
  });

  test('an insert read back as a single row; a refused single write leaves nothing behind', async () => {
    const group = must(await church.client.from('groups')
      .insert({ name: 'Louvor', org_id: church.orgId, color_index: 2 }).select().single(), 'insert group');
    assert.equal(group.name, 'Louvor');
    assert.equal(group.color_index, 2);
    assert.ok(group.id && group.updated_at);

    const two = await church.client.from('groups')
      .insert([{ name: 'A', org_id: church.orgId }, { name: 'B', org_id: church.orgId }]).select().single();
    assert.equal(two.error?.code, 'PGRST116');
    const names = must(await church.client.from('groups').select('name').eq('org_id', church.orgId), 'groups');
    assert.deepEqual(names.map((g) => g.name), ['Louvor']);
  });
});

describe('writes', () => {
  let church;
  before(async () => { church = await newChurch('Igreja Escritas'); });

  test('insert several rows, update and delete narrowed by filters', async () => {
    const [a, b] = await addSongs(church, 2);
    must(await church.client.from('songs').update({ title: 'Novo título' }).eq('id', a.id), 'update');
    const after = must(await church.client.from('songs').select('id, title').eq('org_id', church.orgId), 'read');
    assert.deepEqual(Object.fromEntries(after.map((s) => [s.id, s.title])), { [a.id]: 'Novo título', [b.id]: b.title });

    const { error, status } = await church.client.from('songs').delete().eq('id', b.id);
    assert.equal(error, null);
    assert.equal(status, 204);
    const left = must(await church.client.from('songs').select('id').eq('org_id', church.orgId), 'read');
    assert.deepEqual(left, [{ id: a.id }]);
  });

  test('a duplicate video answers 23505 with 409; an unknown column PGRST204', async () => {
    const [song] = await addSongs(church, 1);
    const row = { org_id: church.orgId, youtube_url: song.youtube_url, title: 'x', artist: 'y', song_type: 'normal' };
    const dup = await church.client.from('songs').insert(row).select();
    assert.equal(dup.error?.code, '23505');
    assert.equal(dup.status, 409);
    const unknown = await church.client.from('songs').insert({ ...row, youtube_url: videoUrl(), colour: 'red' });
    assert.equal(unknown.error?.code, 'PGRST204');
    assert.equal(unknown.status, 400);
  });
});

describe('errors of the REST layer', () => {
  let church;
  before(async () => { church = await newChurch('Igreja Erros'); });

  test('unknown tables, columns, operators and bad tokens', async () => {
    const c = church.client;
    const cases = [
      ['unknown table', c.from('hinos').select('id'), 404, 'PGRST205'],
      ['unknown column', c.from('songs').select('id, composer'), 400, '42703'],
      ['unknown filter column', c.from('songs').select('id').eq('composer', 'x'), 400, '42703'],
      ['unknown operator', c.from('songs').select('id').filter('title', 'regex', 'x'), 400, 'PGRST100'],
      ['embed without a relation', c.from('songs').select('id, organizations_x(id)'), 400, 'PGRST200'],
      ['filter on a resource not embedded', c.from('song_groups').select('song_id').eq('songs.org_id', church.orgId),
        400, 'PGRST108'],
      ['unknown function', c.rpc('drop_everything', {}), 404, 'PGRST202'],
      ['unknown parameter', c.rpc('delete_song', { p_song_id: church.orgId, p_force: true }), 404, 'PGRST202'],
    ];
    for (const [what, request, status, code] of cases) {
      const { error, status: got } = await request;
      assert.equal(error?.code, code, what);
      assert.equal(got, status, what);
      assert.equal(typeof error.message, 'string', what);
      assert.ok('details' in error && 'hint' in error, what);
    }
    const session = (await c.auth.getSession()).data.session;
    const [head, payload] = session.access_token.split('.');
    const tokens = [
      ['forged signature', `${head}.${payload}.${Buffer.from('x'.repeat(32)).toString('base64url')}`, 'PGRST301'],
      ['not a token', 'garbage', 'PGRST301'],
    ];
    for (const [what, token, code] of tokens) {
      const res = await api('/rest/v1/songs?select=id', { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(res.status, 401, what);
      assert.equal((await res.json()).code, code, what);
    }
  });
});

describe('request text never reaches SQL unbound', () => {
  let church;
  let auth;
  before(async () => {
    church = await newChurch('Igreja Hostil');
    await addSongs(church, 3);
    auth = { Authorization: `Bearer ${(await church.client.auth.getSession()).data.session.access_token}` };
  });

  const songCount = async () => must(await church.client.from('songs').select('id').eq('org_id', church.orgId), 'count').length;

  test('hostile table, column, operator, order and function names are refused', async () => {
    const enc = encodeURIComponent;
    const requests = [
      ['table with a statement', `/rest/v1/${enc('songs;drop table songs')}?select=id`],
      ['table with a quote', `/rest/v1/${enc('songs"')}?select=id`],
      ['table of another schema', `/rest/v1/${enc('auth.users')}?select=*`],
      ['table with a comment', `/rest/v1/${enc('songs--')}?select=id`],
      ['select with a statement', `/rest/v1/songs?select=${enc('id;drop table songs')}`],
      ['select with a quoted column', `/rest/v1/songs?select=${enc('id,"title; drop table songs"')}`],
      ['select with a cast', `/rest/v1/songs?select=${enc('title::text);drop table songs;--')}`],
      ['select with a comment', `/rest/v1/songs?select=${enc('id/*')}`],
      ['embed of another schema', `/rest/v1/songs?select=${enc('id,auth.users(*)')}`],
      ['filter column with a quote', `/rest/v1/songs?${enc('title"')}=eq.x`],
      ['filter column with a statement', `/rest/v1/songs?${enc('title;drop table songs')}=eq.x`],
      ['unknown operator', `/rest/v1/songs?title=${enc('sql.1')}`],
      ['operator with a statement', `/rest/v1/songs?title=${enc('eq;drop table songs.x')}`],
      ['is with a statement', `/rest/v1/songs?title=${enc('is.null;drop table songs')}`],
      ['order with a statement', `/rest/v1/songs?order=${enc('title;drop table songs')}`],
      ['order with a direction of its own', `/rest/v1/songs?order=${enc('title.desc;drop')}`],
      ['limit with a statement', `/rest/v1/songs?limit=${enc('1;drop table songs')}`],
      ['NUL byte in a value', `/rest/v1/songs?title=eq.a%00b`],
    ];
    for (const [what, pathAndQuery] of requests) {
      const res = await api(pathAndQuery, { headers: auth });
      assert.ok([400, 404].includes(res.status), `${what}: status ${res.status}`);
      const body = await res.json();
      assert.match(body.code, /^(PGRST\d+|42703)$/, what);
    }
    const rpcs = [
      ['function with a statement', 'delete_song;drop table songs', { p_song_id: church.orgId }],
      ['parameter with a quote', 'delete_song', { 'p_song_id" => null); drop table songs; --': 1 }],
    ];
    for (const [what, fn, args] of rpcs) {
      const res = await api(`/rest/v1/rpc/${encodeURIComponent(fn)}`,
        { method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
      assert.equal(res.status, 404, what);
    }
    const body = await api('/rest/v1/songs', {
      method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' },
      body: JSON.stringify({ 'title") values (1); drop table songs; --': 'x' }),
    });
    assert.equal(body.status, 400);
    assert.equal(await songCount(), 3, 'the songs are all still there');
  });

  test('hostile values are stored and matched as data', async () => {
    const titles = [
      "x'); drop table songs; --",
      'a "quoted" \\ back-slashed /* comment */ ; semicolon',
      "' or '1'='1",
      '$1 $$ :name %s',
    ];
    const rows = titles.map((title) => ({
      org_id: church.orgId, youtube_url: videoUrl(), title, artist: title, song_type: 'normal',
    }));
    must(await church.client.from('songs').insert(rows).select(), 'insert hostile titles');
    for (const title of titles) {
      const exact = must(await church.client.from('songs').select('title, artist').eq('title', title), title);
      assert.deepEqual(exact, [{ title, artist: title }], title);
    }
    const listed = must(await church.client.from('songs').select('title').in('title', titles), 'in list');
    assert.equal(listed.length, titles.length);
    const liked = must(await church.client.from('songs').select('title').ilike('title', '*DROP TABLE*'), 'ilike');
    assert.deepEqual(liked.map((s) => s.title), [titles[0]]);
    const none = must(await church.client.from('songs').select('id').eq('org_id', church.orgId)
      .eq('title', "x' or '1'='1"), 'no match');
    assert.deepEqual(none, []);
    assert.equal(await songCount(), 3 + titles.length);
  });
});

describe('public storage', () => {
  const dir = process.env.HARMONELA_TEST_BACKEND_DIR;

  test('serves files of a public bucket without a key, and nothing outside it', async (t) => {
    if (!dir) return t.skip('needs scripts/test-backend (it knows the data folder)');
    const bucket = path.join(dir, 'storage', 'app-releases');
    if (!existsSync(bucket)) mkdirSync(bucket, { recursive: true });
    const manifest = { version: '0.7.0', notes: 'Teste' };
    writeFileSync(path.join(bucket, 'latest.json'), JSON.stringify(manifest));

    const res = await fetch(`${BASE}/storage/v1/object/public/app-releases/latest.json`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /application\/json/);
    assert.deepEqual(await res.json(), manifest);

    for (const p of [
      'app-releases/missing.json',
      'app-releases/..%2F..%2Fjwt_secret',
      'app-releases/%2E%2E/%2E%2E/server.conf',
      'no-such-bucket/latest.json',
    ]) {
      const r = await fetch(`${BASE}/storage/v1/object/public/${p}`);
      assert.ok([400, 404].includes(r.status), `${p}: ${r.status}`);
      assert.doesNotMatch(await r.text(), /jwt|pg_host/);
    }
  });
  test('answers a Range as the hosted storage does: the part under 206 with the total, 416 past the end', async (t) => {
    if (!dir) return t.skip('needs scripts/test-backend (it knows the data folder)');
    const bucket = path.join(dir, 'storage', 'app-releases');
    if (!existsSync(bucket)) mkdirSync(bucket, { recursive: true });
    const bytes = Buffer.alloc(5000, 0).map((_, i) => i % 251);
    writeFileSync(path.join(bucket, 'range.m4a'), bytes);
    const url = `${BASE}/storage/v1/object/public/app-releases/range.m4a`;

    const cases = [
      { range: 'bytes=0-99', status: 206, from: 0, to: 100, total: '/5000' },
      { range: 'bytes=4900-4999', status: 206, from: 4900, to: 5000, total: '/5000' },
      { range: 'bytes=-100', status: 206, from: 4900, to: 5000, total: '/5000' },
      { range: null, status: 200, from: 0, to: 5000, total: null },
    ];
    for (const c of cases) {
      const res = await fetch(url, c.range ? { headers: { Range: c.range } } : {});
      assert.equal(res.status, c.status, String(c.range));
      const body = Buffer.from(await res.arrayBuffer());
      assert.ok(body.equals(bytes.subarray(c.from, c.to)), `${c.range}: the bytes of the part`);
      if (c.total) assert.ok(res.headers.get('content-range').endsWith(c.total), res.headers.get('content-range'));
    }
    const past = await fetch(url, { headers: { Range: 'bytes=6000-7000' } });
    assert.equal(past.status, 416);
  });
});
