// Who sees and changes what: the five reads of the sync as a member and as a
// member of another church, joining with invitation codes, and the writes
// that row-level security and the grants refuse.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  must, newChurch, addSongs, addMinistry, newService, fillService, videoUrl,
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

  test('joining needs an open invitation code', async () => {
    const joiner = await signUpUser('Visitante');
    const join = () => joiner.client.from('organization_members').insert({ user_id: joiner.user.id, org_id: esperanca.orgId });
    const readCode = (code) => joiner.client.from('org_invite_codes').select('org_id, expires_at, is_active')
      .eq('code', code).single();
    const newCode = () => `J${randomUUID().replace(/-/g, '').slice(0, 11).toUpperCase()}`;

    assert.equal((await join()).error?.code, '42501', 'no code at all');

    const expired = newCode();
    const inactive = newCode();
    must(await esperanca.client.from('org_invite_codes').insert([
      { code: expired, org_id: esperanca.orgId, expires_at: new Date(Date.now() - 60_000).toISOString(), is_active: true },
      { code: inactive, org_id: esperanca.orgId, expires_at: null, is_active: false },
    ]), 'codes');
    const expiredRow = must(await readCode(expired), 'read expired code');
    assert.equal(expiredRow.org_id, esperanca.orgId, 'an expired code is readable, so the client can say so');
    assert.ok(new Date(expiredRow.expires_at) < new Date());
    assert.equal((await readCode(inactive)).error?.code, 'PGRST116', 'an inactive code reads as no code');
    assert.equal((await join()).error?.code, '42501', 'only expired and inactive codes');

    const open = newCode();
    must(await esperanca.client.from('org_invite_codes').insert({ code: open, org_id: esperanca.orgId }), 'open code');
    assert.deepEqual(must(await readCode(open), 'read open code'),
      { org_id: esperanca.orgId, expires_at: null, is_active: true });
    must(await join(), 'join');
    assert.equal((await join()).error?.code, '23505', 'joining twice');
    assert.deepEqual(ids(must(await joiner.client.from('songs').select('id').eq('org_id', esperanca.orgId), 'songs')),
      ids(esperanca.songs));

    // Someone else cannot be enrolled, and members cannot hand out codes.
    const bystander = await signUpUser('Outro');
    const enrol = await joiner.client.from('organization_members').insert({ user_id: bystander.user.id, org_id: esperanca.orgId });
    assert.equal(enrol.error?.code, '42501');
    const memberCode = await joiner.client.from('org_invite_codes').insert({ code: newCode(), org_id: esperanca.orgId });
    assert.equal(memberCode.error?.code, '42501');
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

  test('without signing in nothing is readable', async () => {
    const read = await newClient().from('songs').select('id');
    assert.equal(read.error?.code, '42501');
    const rpc = await newClient().rpc('delete_song', { p_song_id: esperanca.songs[0].id });
    assert.equal(rpc.error?.code, '42501', 'anonymous server-function call refused');
  });
});
