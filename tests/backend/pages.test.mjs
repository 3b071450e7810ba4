// Reads answer in pages, as the hosted project does: at most `max_rows` rows
// per answer (1,000 unless set), the page asked for by limit/offset, its
// place in `Content-Range`, and with `Prefer:
// count=exact` the number of every matching row (206 when the page holds
// only part of them). Also the backend's clock the sync reads first.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { api, newClient, startServer, PASSWORD } from './helpers.mjs';
import { newChurch, addSongs, must } from './churches.mjs';

describe('pages of a read', () => {
  let church;
  let ids;
  before(async () => {
    church = await newChurch('Igreja Grande');
    await addSongs(church, 1005);
    const page = async (from) => must(await church.client.from('songs').select('id').eq('org_id', church.orgId)
      .order('id').range(from, from + 999), 'ids').map((r) => r.id);
    ids = [...await page(0), ...await page(1000)];
    assert.equal(ids.length, 1005);
  });

  const raw = (query, headers = {}) => api(`/rest/v1/songs?org_id=eq.${church.orgId}&${query}`, {
    headers: { Authorization: `Bearer ${church.session.access_token}`, ...headers },
  });

  test('an answer holds at most 1,000 rows, and says which', async () => {
    const res = await raw('select=id&order=id');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-range'), '0-999/*');
    assert.deepEqual((await res.json()).map((r) => r.id), ids.slice(0, 1000));
  });

  test('pages by limit and offset, with the count when asked', async () => {
    const cases = [
      // [client range, count?, status, content-range, rows]
      [[0, 999], true, 206, '0-999/1005', ids.slice(0, 1000)],
      [[999, 1998], true, 206, '999-1004/1005', ids.slice(999)],
      [[1000, 1004], false, 200, '1000-1004/*', ids.slice(1000)],
      [[0, 2000], true, 206, '0-999/1005', ids.slice(0, 1000)],
    ];
    for (const [[from, to], counted, status, range, rows] of cases) {
      const res = await raw(`select=id&order=id&offset=${from}&limit=${to - from + 1}`,
        counted ? { Prefer: 'count=exact' } : {});
      const what = `${from}-${to} count=${counted}`;
      assert.equal(res.status, status, what);
      assert.equal(res.headers.get('content-range'), range, what);
      assert.deepEqual((await res.json()).map((r) => r.id), rows, what);
    }
    // Through the official client, as the sync asks.
    const { data, count, error } = await church.client.from('songs').select('id', { count: 'exact' })
      .eq('org_id', church.orgId).order('id').range(1000, 1999);
    assert.equal(error, null);
    assert.equal(count, 1005);
    assert.deepEqual(data.map((r) => r.id), ids.slice(1000));
  });

  test('a page past the end: empty without a count, refused with one', async () => {
    const plain = await raw('select=id&order=id&offset=2000&limit=10');
    assert.equal(plain.status, 200);
    assert.equal(plain.headers.get('content-range'), '*/*');
    assert.deepEqual(await plain.json(), []);

    const atEnd = await raw('select=id&order=id&offset=1005&limit=10', { Prefer: 'count=exact' });
    assert.equal(atEnd.status, 200);
    assert.equal(atEnd.headers.get('content-range'), '*/1005');

    const past = await raw('select=id&order=id&offset=2000&limit=10', { Prefer: 'count=exact' });
    assert.equal(past.status, 416);
    assert.equal((await past.json()).code, 'PGRST103');
  });

  test('a single-row read is not cut by the cap', async () => {
    const one = await raw(`select=id&id=eq.${ids[1004]}`, { Accept: 'application/vnd.pgrst.object+json' });
    assert.equal(one.status, 200);
    assert.equal((await one.json()).id, ids[1004]);
  });
});

describe('a lower cap', () => {
  let server;
  let church;
  before(async () => {
    server = await startServer('--max-rows', '3');
    church = await newChurch('Igreja Pequena');
    await addSongs(church, 7);
  });
  after(() => server?.stop());

  test('answers at most that many rows, whatever was asked', async (t) => {
    if (!server) return t.skip('needs scripts/test-backend (a second server over the same database)');
    const client = newClient(server.url);
    must(await client.auth.signInWithPassword({ email: church.email, password: PASSWORD }), 'sign in');
    const first = await client.from('songs').select('id', { count: 'exact' }).eq('org_id', church.orgId).order('id')
      .range(0, 999);
    assert.equal(first.error, null);
    assert.equal(first.data.length, 3);
    assert.equal(first.count, 7);
    const last = must(await client.from('songs').select('id').eq('org_id', church.orgId).order('id').range(6, 999), 'last');
    assert.equal(last.length, 1);
  });
});

describe('the backend clock', () => {
  test('answers the server time to a signed-in member, and nothing to an anonymous caller', async () => {
    const church = await newChurch();
    const before = Date.now();
    const { data, error } = await church.client.rpc('server_time');
    assert.equal(error, null);
    assert.match(data, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d$/);
    // Same machine here: the two clocks agree within a few seconds.
    assert.ok(Math.abs(Date.parse(data) - before) < 5000, data);

    const anonymous = await newClient().rpc('server_time');
    assert.notEqual(anonymous.error, null);
  });
});
