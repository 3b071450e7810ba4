// Who sees and changes what: the five reads of the sync as a member and as a
// member of another church, invitation codes and joining, and the writes
// that row-level security and the grants refuse.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  must, newChurch, newCode, addSongs, addMinistry, newService, fillService, videoUrl,
} from './churches.mjs';
import { newClient, signUpUser } from './helpers.mjs';

const EPOCH = '1970-01-01T00:00:00Z';

// The five reads of the client's sync, as it sends them.
async function syncReads(client, orgId, since = EPOCH) {
  const [songs, groups, playlists, songGroups, playlistSongs] = await Promise.all([
    client.from('songs')
      .select('id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at')
      .eq('org_id', orgId).gte('updated_at', since),
    client.from('groups').select('id, org_id, name, color_index, updated_at')
      .eq('org_id', orgId).gte('updated_at', since),
    client.from('playlists').select('id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at')
      .eq('org_id', orgId).gte('updated_at', since),
    client.from('song_groups').select('song_id, group_id, songs!inner(org_id)').eq('songs.org_id', orgId),
    client.from('playlist_songs')
      .select('playlist_id, section_id, song_id, position, group_id, section_label, playlists!inner(org_id)')
      .eq('playlists.org_id', orgId),
  ]);
  return {
    songs: must(songs, 'songs'),
    groups: must(groups, 'groups'),
    playlists: must(playlists, 'playlists'),
    songGroups: must(songGroups, 'song_groups'),
    playlistSongs: must(playlistSongs, 'playlist_songs'),
  };
}

const ids = (rows) => rows.map((r) => r.id).sort();
const pairs = (rows, ...keys) => rows.map((r) => keys.map((k) => r[k]).join('/')).sort();

// A church with a bit of everything: songs, ministries with links, and a
// service with two sections.
async function furnishedChurch(name) {
  const church = await newChurch(name);
  const songs = await addSongs(church, 3);
  const ministry = await addMinistry(church, 'Louvor', 2);
  must(await church.client.from('song_groups').insert(songs.slice(0, 2).map((s) => ({ song_id: s.id, group_id: ministry.id }))),
    'links');
  const service = await newService(church, `Culto de ${name}`);
  await fillService(church, service, [[randomUUID(), songs.slice(0, 2), ministry.id, null], [randomUUID(), songs.slice(2), null, 'Solo']]);
  return { ...church, songs, ministry, service };
}

describe('row-level security', () => {
  let esperanca;
  let alianca;

  before(async () => {
    [esperanca, alianca] = await Promise.all([furnishedChurch('Esperança'), furnishedChurch('Aliança')]);
  });

  test('the sync reads return exactly the church\'s rows', async () => {
    const got = await syncReads(esperanca.client, esperanca.orgId);
    assert.deepEqual(ids(got.songs), ids(esperanca.songs));
    assert.deepEqual(ids(got.groups), [esperanca.ministry.id]);
    assert.deepEqual(ids(got.playlists), [esperanca.service]);
    assert.deepEqual(pairs(got.songGroups, 'song_id', 'group_id'),
      esperanca.songs.slice(0, 2).map((s) => `${s.id}/${esperanca.ministry.id}`).sort());
    assert.deepEqual(got.playlistSongs.map((r) => r.position).sort(), [1, 2, 3]);
    assert.ok(got.playlistSongs.every((r) => r.playlist_id === esperanca.service));
    assert.deepEqual(got.songs[0].org_id, esperanca.orgId);
  });

  test('an incremental read sees a song whose ministries changed and a service whose entries changed', async () => {
    // The stamps have finer grain than the client's clock: step past the
    // millisecond of the last change before taking the starting point.
    await new Promise((resolve) => setTimeout(resolve, 5));
    const since = new Date().toISOString();
    const unchanged = await syncReads(esperanca.client, esperanca.orgId, since);
    assert.deepEqual([unchanged.songs, unchanged.groups, unchanged.playlists], [[], [], []]);

    const song = esperanca.songs[2];
    const entry = (await syncReads(esperanca.client, esperanca.orgId)).playlistSongs.find((r) => r.song_id === song.id);
    must(await esperanca.client.from('song_groups').insert({ song_id: song.id, group_id: esperanca.ministry.id }), 'link');
    must(await esperanca.client.rpc('remove_song_from_playlist',
      { p_playlist_id: esperanca.service, p_section_id: entry.section_id, p_song_id: song.id }), 'remove');

    const changed = await syncReads(esperanca.client, esperanca.orgId, since);
    assert.deepEqual(ids(changed.songs), [song.id]);
    assert.deepEqual(ids(changed.playlists), [esperanca.service]);
    assert.deepEqual(changed.groups, []);
  });

  test('a member of another church reads nothing of it', async () => {
    const got = await syncReads(alianca.client, esperanca.orgId);
    assert.deepEqual(got, { songs: [], groups: [], playlists: [], songGroups: [], playlistSongs: [] });
    for (const table of ['organizations', 'organization_members', 'songs', 'groups', 'playlists', 'song_groups', 'playlist_songs']) {
      const rows = must(await alianca.client.from(table).select('*'), table);
      assert.ok(!JSON.stringify(rows).includes(esperanca.orgId), `${table} shows nothing of the other church`);
    }
    const orgs = must(await alianca.client.from('organizations').select('id, name'), 'organizations');
    assert.deepEqual(orgs, [{ id: alianca.orgId, name: 'Aliança' }]);
  });

  test('codes are read only by their own church; a membership is written only by joining with a code', async () => {
    const code = newCode();
    must(await esperanca.client.from('org_invite_codes').insert({ code, org_id: esperanca.orgId }), 'open code');
    const own = newCode('A');
    must(await alianca.client.from('org_invite_codes').insert({ code: own, org_id: alianca.orgId }), 'own code');

    // Listing every code, or asking for one by name, shows only one's own.
    const listed = must(await alianca.client.from('org_invite_codes').select('code, org_id'), 'list codes');
    assert.deepEqual(listed, [{ code: own, org_id: alianca.orgId }]);
    const byName = await alianca.client.from('org_invite_codes').select('org_id').eq('code', code).single();
    assert.equal(byName.error?.code, 'PGRST116');

    // A plain insert is refused whoever it names, even with an open code on
    // the church; and a church's owner cannot enrol anyone else.
    const stranger = await signUpUser('Estranho');
    const refused = [
      ['a member of another church, for itself', alianca.client, alianca.user.id, esperanca.orgId],
      ['a user of no church, for itself', stranger.client, stranger.user.id, esperanca.orgId],
      ['a member of another church, for someone else', alianca.client, stranger.user.id, esperanca.orgId],
      ['the owner, for someone else', esperanca.client, stranger.user.id, esperanca.orgId],
    ];
    for (const [who, client, userId, orgId] of refused) {
      const { error } = await client.from('organization_members').insert({ user_id: userId, org_id: orgId });
      assert.equal(error?.code, '42501', who);
    }

    // Afterwards the other church is still out of reach.
    for (const client of [alianca.client, stranger.client]) {
      assert.deepEqual(await syncReads(client, esperanca.orgId),
        { songs: [], groups: [], playlists: [], songGroups: [], playlistSongs: [] });
      for (const table of ['organizations', 'organization_members', 'org_invite_codes', 'songs', 'groups', 'playlists']) {
        const rows = must(await client.from(table).select('*'), table);
        assert.ok(!JSON.stringify(rows).includes(esperanca.orgId), `${table} shows nothing of the other church`);
      }
    }
  });

  test('join_organization checks the code and writes the membership', async () => {
    const hour = 3600_000;
    const at = (ms) => new Date(Date.now() + ms).toISOString();
    const codes = {
      open: { expires_at: null, is_active: true },
      later: { expires_at: at(hour), is_active: true },
      expired: { expires_at: at(-60_000), is_active: true },
      off: { expires_at: null, is_active: false },
      offAndExpired: { expires_at: at(-hour), is_active: false },
    };
    const code = Object.fromEntries(Object.keys(codes).map((k) => [k, newCode()]));
    must(await esperanca.client.from('org_invite_codes')
      .insert(Object.entries(codes).map(([k, row]) => ({ code: code[k], org_id: esperanca.orgId, ...row }))), 'codes');

    const joined = { ok: true, id: esperanca.orgId };
    const refused = (error) => ({ ok: false, error });
    const cases = [
      ['an active code without expiry', code.open, joined],
      ['an active code typed in lower case with blanks', `  ${code.open.toLowerCase()} `, joined],
      ['an active code that expires in an hour', code.later, joined],
      ['no such code', newCode('X'), refused('invalid_code')],
      ['an empty code', '', refused('invalid_code')],
      ['a switched-off code that has not expired', code.off, refused('invalid_code')],
      ['a switched-off code that has expired', code.offAndExpired, refused('invalid_code')],
      ['an active code that expired a minute ago', code.expired, refused('expired_code')],
    ];
    for (const [what, typed, answer] of cases) {
      const joiner = await signUpUser('Visitante');
      assert.deepEqual(must(await joiner.client.rpc('join_organization', { p_code: typed }), what), answer, what);
      const songs = must(await joiner.client.from('songs').select('id').eq('org_id', esperanca.orgId), 'songs');
      const members = must(await joiner.client.from('organization_members').select('org_id, user_id')
        .eq('user_id', joiner.user.id), 'own memberships');
      if (answer.ok) {
        assert.deepEqual(ids(songs), ids(esperanca.songs), `${what}: the church's songs are readable`);
        assert.deepEqual(members, [{ org_id: esperanca.orgId, user_id: joiner.user.id }], what);
        // A member sees the church's codes, and still cannot hand out new ones.
        const codesOf = async (client) => must(await client.from('org_invite_codes').select('code, org_id'), 'codes')
          .map((r) => `${r.code}/${r.org_id}`).sort();
        const seen = await codesOf(joiner.client);
        assert.deepEqual(seen, await codesOf(esperanca.client), `${what}: the church's codes, and only those`);
        assert.ok(seen.includes(`${code.off}/${esperanca.orgId}`), `${what}: switched-off ones too`);
        const handed = await joiner.client.from('org_invite_codes').insert({ code: newCode(), org_id: esperanca.orgId });
        assert.equal(handed.error?.code, '42501', `${what}: members cannot hand out codes`);
      } else {
        assert.deepEqual([songs, members], [[], []], `${what}: nothing written, nothing readable`);
      }
    }
  });

  test('joining again changes nothing and answers already_member, also when two joins race', async () => {
    const code = newCode();
    must(await esperanca.client.from('org_invite_codes').insert({ code, org_id: esperanca.orgId }), 'code');
    const joiner = await signUpUser('Duas Vezes');
    const answers = await Promise.all([1, 2, 3].map(() => joiner.client.rpc('join_organization', { p_code: code })));
    const results = answers.map((a) => must(a, 'join')).map((r) => (r.ok ? 'ok' : r.error)).sort();
    assert.deepEqual(results, ['already_member', 'already_member', 'ok']);
    assert.deepEqual(must(await esperanca.client.rpc('join_organization', { p_code: code }), 'owner'),
      { ok: false, error: 'already_member' }, 'the owner is a member already');
    const rows = must(await esperanca.client.from('organization_members').select('user_id')
      .eq('org_id', esperanca.orgId).eq('user_id', joiner.user.id), 'rows');
    assert.equal(rows.length, 1);
  });

  test('writes into another church are refused or reach no row', async () => {
    const [target] = esperanca.songs;
    const refused = [
      ['a song into another church',
        alianca.client.from('songs').insert({ org_id: esperanca.orgId, youtube_url: videoUrl(), title: 'T', artist: 'A', song_type: 'normal' })],
      ['a ministry into another church',
        alianca.client.from('groups').insert({ org_id: esperanca.orgId, name: 'Intrusos', color_index: 0 })],
      ['a link to another church\'s song',
        alianca.client.from('song_groups').insert({ song_id: target.id, group_id: alianca.ministry.id })],
      ['a church owned by someone else',
        alianca.client.from('organizations').insert({ name: 'Falsa', owner_id: esperanca.user.id })],
      ['a service entry written directly, even by a member',
        esperanca.client.from('playlist_songs').insert({ playlist_id: esperanca.service, section_id: randomUUID(),
          song_id: target.id, position: 99 })],
      ['a song whose author is someone else',
        esperanca.client.from('songs').insert({ org_id: esperanca.orgId, youtube_url: videoUrl(), title: 'T', artist: 'A',
          song_type: 'normal', added_by: alianca.user.id })],
    ];
    for (const [what, request] of refused) {
      const { error } = await request;
      assert.equal(error?.code, '42501', what);
    }

    const updated = must(await alianca.client.from('songs').update({ title: 'Invadido' }).eq('id', target.id).select(), 'update');
    assert.deepEqual(updated, []);
    must(await alianca.client.from('songs').delete().eq('id', target.id), 'delete');
    must(await alianca.client.from('groups').delete().eq('id', esperanca.ministry.id), 'delete ministry');
    const still = await syncReads(esperanca.client, esperanca.orgId);
    assert.equal(still.songs.find((s) => s.id === target.id)?.title, target.title);
    assert.deepEqual(ids(still.groups), [esperanca.ministry.id]);
  });

  test('a song already in the library is refused with 23505; another church may have it', async () => {
    const [song] = esperanca.songs;
    const again = await esperanca.client.from('songs')
      .insert({ org_id: esperanca.orgId, youtube_url: song.youtube_url, title: 'Outra vez', artist: 'A', song_type: 'normal' })
      .select();
    assert.equal(again.error?.code, '23505');
    must(await alianca.client.from('songs')
      .insert({ org_id: alianca.orgId, youtube_url: song.youtube_url, title: 'Nossa', artist: 'A', song_type: 'normal' }),
    'same video in another church');
  });

  // The forms accepted and refused are tabled in sql/song_links_test.sql;
  // this is what the add-song flow sees through the client.
  test('a song link that names no video is refused with 23514; the canonical link is stored', async () => {
    const song = (youtube_url) => ({ org_id: esperanca.orgId, youtube_url, title: 'Link', artist: 'A', song_type: 'normal' });
    for (const link of ['https://youtube.com.evil.net/watch?v=dQw4w9WgXcQ', 'https://www.youtube.com/playlist?list=PL0',
      'https://www.youtube.com/watch?v=dQw4w9WgXcQ\n--exec=x']) {
      const { data, error } = await esperanca.client.from('songs').insert(song(link)).select();
      assert.equal(error?.code, '23514', JSON.stringify(link));
      assert.equal(data, null);
    }
    const canonical = 'https://www.youtube.com/watch?v=Lk_9-aZ0xQw';
    const [stored] = must(await esperanca.client.from('songs').insert(song(canonical)).select(), 'canonical link');
    assert.equal(stored.youtube_url, canonical);
    // The other tests count this church's songs.
    must(await esperanca.client.from('songs').delete().eq('id', stored.id), 'remove it again');
  });

  test('without signing in nothing is readable', async () => {
    const read = await newClient().from('songs').select('id');
    assert.equal(read.error?.code, '42501');
    for (const [fn, params] of [['delete_song', { p_song_id: esperanca.songs[0].id }], ['join_organization', { p_code: 'ESPERANCA26' }]]) {
      const rpc = await newClient().rpc(fn, params);
      assert.equal(rpc.error?.code, '42501', `anonymous ${fn} refused`);
    }
  });
});
