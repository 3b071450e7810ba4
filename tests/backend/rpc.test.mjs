// The server functions through the official client: each one's success and
// each of its answers and errors, and that concurrent changes to one service
// leave its positions 1..n.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  must, newChurch, joinChurch, addSongs, addMinistry, newService, fillService, entries, rpcOk,
} from './churches.mjs';
import { newClient, signUpUser } from './helpers.mjs';

const MISSING = '00000000-0000-4000-8000-000000000000';

function assertPositions(rows) {
  assert.deepEqual(rows.map((r) => r.position), rows.map((_, i) => i + 1), 'positions are 1..n');
}

const songIds = (rows) => rows.map((r) => r.song_id);

describe('server functions', () => {
  let church; // member of the church
  let outsider; // signed in, member of nothing
  let songs;
  let louvor;
  let jovens;

  before(async () => {
    church = await newChurch('Igreja Funções');
    outsider = await signUpUser('Forasteiro');
    songs = await addSongs(church, 6);
    louvor = await addMinistry(church, 'Louvor', 0);
    jovens = await addMinistry(church, 'Jovens', 1);
  });

  test('create_playlist and update_playlist answer with the envelope', async () => {
    const at = '2026-05-03T22:00:00.000Z';
    const end = '2026-05-04T00:00:00.000Z';
    const created = must(await church.client.rpc('create_playlist',
      { p_org_id: church.orgId, p_name: '  Culto de Domingo ', p_scheduled_at: at, p_scheduled_end: end }), 'create');
    assert.equal(created.ok, true);
    const row = must(await church.client.from('playlists').select('name, scheduled_at, scheduled_end')
      .eq('id', created.id).single(), 'read service');
    assert.equal(row.name, 'Culto de Domingo');
    assert.equal(new Date(row.scheduled_at).toISOString(), at);
    assert.equal(new Date(row.scheduled_end).toISOString(), end);

    const cases = [
      ['create, end equal to start', church, 'create_playlist',
        { p_org_id: church.orgId, p_name: 'X', p_scheduled_at: at, p_scheduled_end: at }, 'invalid_time_range'],
      ['create in a church of which the caller is no member', outsider, 'create_playlist',
        { p_org_id: church.orgId, p_name: 'X', p_scheduled_at: at, p_scheduled_end: end }, 'forbidden'],
      ['update, end before start', church, 'update_playlist',
        { p_id: created.id, p_name: 'X', p_scheduled_at: end, p_scheduled_end: at }, 'invalid_time_range'],
      ['update by an outsider', outsider, 'update_playlist',
        { p_id: created.id, p_name: 'X', p_scheduled_at: at, p_scheduled_end: end }, 'forbidden'],
      ['update of a missing service', church, 'update_playlist',
        { p_id: MISSING, p_name: 'X', p_scheduled_at: at, p_scheduled_end: end }, 'not_found'],
    ];
    for (const [what, who, fn, params, code] of cases) {
      const result = must(await who.client.rpc(fn, params), what);
      assert.deepEqual(result, { ok: false, error: code }, what);
    }

    await rpcOk(church.client, 'update_playlist',
      { p_id: created.id, p_name: 'Culto da Noite', p_scheduled_at: at, p_scheduled_end: end });
    const renamed = must(await church.client.from('playlists').select('name').eq('id', created.id).single(), 'reread');
    assert.equal(renamed.name, 'Culto da Noite');
  });

  test('delete_playlist removes the service and its entries', async () => {
    const service = await newService(church);
    await fillService(church, service, [[randomUUID(), songs.slice(0, 2), louvor.id, null]]);
    assert.deepEqual(must(await outsider.client.rpc('delete_playlist', { p_id: service }), 'outsider'),
      { ok: false, error: 'forbidden' });
    await rpcOk(church.client, 'delete_playlist', { p_id: service });
    assert.deepEqual(await entries(church.client, service), []);
    assert.deepEqual(must(await church.client.from('playlists').select('id').eq('id', service), 'read'), []);
    assert.deepEqual(must(await church.client.rpc('delete_playlist', { p_id: service }), 'again'),
      { ok: false, error: 'not_found' });
  });

  test('add_song_to_playlist puts songs after their section and opens new sections at the end', async () => {
    const service = await newService(church);
    const [a, b] = [randomUUID(), randomUUID()];
    await fillService(church, service, [[a, songs.slice(0, 2), louvor.id, null], [b, songs.slice(2, 3), null, 'Solo']]);
    await rpcOk(church.client, 'add_song_to_playlist',
      { p_playlist_id: service, p_song_id: songs[3].id, p_section_id: a, p_group_id: louvor.id, p_section_label: null });

    const rows = await entries(church.client, service);
    assertPositions(rows);
    assert.deepEqual(songIds(rows), [songs[0].id, songs[1].id, songs[3].id, songs[2].id]);
    assert.deepEqual(rows.map((r) => [r.section_id, r.group_id, r.section_label]), [
      [a, louvor.id, null], [a, louvor.id, null], [a, louvor.id, null], [b, null, 'Solo']]);

    const refusals = [
      ['the same song twice in one section', church, { p_song_id: songs[0].id, p_section_id: a }, 'already_in_section'],
      ['an outsider', outsider, { p_song_id: songs[4].id, p_section_id: a }, 'forbidden'],
      ['a song that does not exist', church, { p_song_id: MISSING, p_section_id: a }, 'not_found'],
    ];
    for (const [what, who, params, code] of refusals) {
      const result = must(await who.client.rpc('add_song_to_playlist', {
        p_playlist_id: service, p_group_id: null, p_section_label: null, ...params,
      }), what);
      assert.deepEqual(result, { ok: false, error: code }, what);
    }
    const missingService = must(await church.client.rpc('add_song_to_playlist', {
      p_playlist_id: MISSING, p_song_id: songs[0].id, p_section_id: a, p_group_id: null, p_section_label: null,
    }), 'missing service');
    assert.deepEqual(missingService, { ok: false, error: 'not_found' });
  });

  test('remove, rename and delete a section', async () => {
    const service = await newService(church);
    const [a, b] = [randomUUID(), randomUUID()];
    await fillService(church, service, [[a, songs.slice(0, 2), null, 'Abertura'], [b, songs.slice(0, 3), null, 'Solo']]);
    const call = (who, fn, params) => who.client.rpc(fn, { p_playlist_id: service, ...params });

    for (const [fn, params] of [
      ['remove_song_from_playlist', { p_section_id: a, p_song_id: songs[0].id }],
      ['rename_playlist_section', { p_section_id: b, p_new_label: 'X' }],
      ['delete_playlist_section', { p_section_id: b }],
    ]) {
      assert.deepEqual(must(await call(outsider, fn, params), fn), { ok: false, error: 'forbidden' }, `${fn} by an outsider`);
    }

    await rpcOk(church.client, 'remove_song_from_playlist', { p_playlist_id: service, p_section_id: a, p_song_id: songs[0].id });
    let rows = await entries(church.client, service);
    assertPositions(rows);
    assert.deepEqual(songIds(rows), [songs[1].id, songs[0].id, songs[1].id, songs[2].id],
      'the same song in the other section stays');

    await rpcOk(church.client, 'rename_playlist_section', { p_playlist_id: service, p_section_id: b, p_new_label: ' Louvor Final ' });
    rows = await entries(church.client, service);
    assert.deepEqual(rows.filter((r) => r.section_id === b).map((r) => r.section_label), ['Louvor Final', 'Louvor Final', 'Louvor Final']);

    await rpcOk(church.client, 'delete_playlist_section', { p_playlist_id: service, p_section_id: b });
    rows = await entries(church.client, service);
    assert.deepEqual(songIds(rows), [songs[1].id]);
    assertPositions(rows);

    for (const [fn, params] of [
      ['remove_song_from_playlist', { p_section_id: a, p_song_id: songs[0].id }],
      ['rename_playlist_section', { p_section_id: b, p_new_label: 'X' }],
      ['delete_playlist_section', { p_section_id: b }],
    ]) {
      assert.deepEqual(must(await call(church, fn, params), fn), { ok: false, error: 'not_found' }, `${fn} of what is gone`);
    }
  });

  test('update_song edits the song and its ministries; refusals are call errors', async () => {
    const [song] = await addSongs(church, 1);
    const edit = (who, extra) => who.client.rpc('update_song', {
      p_song_id: song.id, p_org_id: church.orgId, p_youtube_url: song.youtube_url, p_thumbnail_url: null,
      p_duration_seconds: null, p_title: ' Novo Título ', p_artist: ' Novo Artista ', p_song_type: 'vs',
      p_group_ids: [louvor.id, jovens.id], ...extra,
    });

    must(await edit(church, {}), 'edit');
    const stored = must(await church.client.from('songs').select('title, artist, song_type, youtube_url')
      .eq('id', song.id).single(), 'read');
    assert.deepEqual(stored, { title: 'Novo Título', artist: 'Novo Artista', song_type: 'vs', youtube_url: song.youtube_url });
    const links = async () => must(await church.client.from('song_groups').select('group_id').eq('song_id', song.id), 'links')
      .map((l) => l.group_id).sort();
    assert.deepEqual(await links(), [louvor.id, jovens.id].sort());

    must(await edit(church, { p_group_ids: null }), 'edit without ministries');
    assert.deepEqual(await links(), []);

    const other = await newChurch('Outra Igreja');
    const foreignMinistry = await addMinistry(other, 'Deles');
    for (const [what, who, extra, code] of [
      ['an outsider', outsider, {}, '42501'],
      ['a song that does not exist', church, { p_song_id: MISSING }, 'P0002'],
      ['a ministry of another church', church, { p_group_ids: [foreignMinistry.id] }, '22023'],
      ['an unknown type', church, { p_song_type: 'rock' }, '23514'],
    ]) {
      const { error } = await edit(who, extra);
      assert.equal(error?.code, code, what);
    }
  });

  test('delete_song answers not_found for a song already gone and closes gaps in services', async () => {
    const service = await newService(church);
    const [victim, ...rest] = await addSongs(church, 3);
    await fillService(church, service, [[randomUUID(), [rest[0], victim, rest[1]], null, 'Seção']]);

    assert.deepEqual(must(await outsider.client.rpc('delete_song', { p_song_id: victim.id }), 'outsider'),
      { ok: false, error: 'forbidden' });
    await rpcOk(church.client, 'delete_song', { p_song_id: victim.id });
    const rows = await entries(church.client, service);
    assert.deepEqual(songIds(rows), [rest[0].id, rest[1].id]);
    assertPositions(rows);
    assert.deepEqual(must(await church.client.rpc('delete_song', { p_song_id: victim.id }), 'again'),
      { ok: false, error: 'not_found' });
  });

  test('moves place songs and sections; refusals are call errors', async () => {
    const service = await newService(church);
    const [a, b, c] = [randomUUID(), randomUUID(), randomUUID()];
    const [s1, s2, s3, s4] = songs;
    await fillService(church, service, [[a, [s1, s2], louvor.id, null], [b, [s3], null, 'Solo'], [c, [s4, s1], louvor.id, null]]);

    // s2 to the top of section b: place 2 of the service once s2 is out of the way.
    must(await church.client.rpc('move_playlist_song', {
      p_playlist_id: service, p_song_id: s2.id, p_from_section_id: a, p_to_section_id: b, p_to_position: 2,
    }), 'move song');
    let rows = await entries(church.client, service);
    assertPositions(rows);
    assert.deepEqual(rows.map((r) => [r.song_id, r.section_id, r.section_label]), [
      [s1.id, a, null], [s2.id, b, 'Solo'], [s3.id, b, 'Solo'], [s4.id, c, null], [s1.id, c, null]]);

    must(await church.client.rpc('move_playlist_section',
      { p_playlist_id: service, p_section_id: a, p_target_index: 3, p_merge_into_section_id: null }), 'move section');
    rows = await entries(church.client, service);
    assert.deepEqual(rows.map((r) => r.section_id), [b, b, c, c, a]);

    // Merge c into a: c's s1 is already in a and is dropped; s4 follows a's s1.
    must(await church.client.rpc('move_playlist_section',
      { p_playlist_id: service, p_section_id: c, p_target_index: 2, p_merge_into_section_id: a }), 'merge');
    rows = await entries(church.client, service);
    assertPositions(rows);
    assert.deepEqual(rows.map((r) => [r.song_id, r.section_id]), [[s2.id, b], [s3.id, b], [s1.id, a], [s4.id, a]]);

    must(await church.client.rpc('reorder_playlist_songs', { p_playlist_id: service, p_song_ids: [s4.id, s2.id] }), 'reorder');
    rows = await entries(church.client, service);
    assert.deepEqual(songIds(rows), [s4.id, s3.id, s1.id, s2.id]);
    assertPositions(rows);

    // Past the end means the end.
    must(await church.client.rpc('move_playlist_song', {
      p_playlist_id: service, p_song_id: s4.id, p_from_section_id: a, p_to_section_id: a, p_to_position: 99,
    }), 'move past the end');
    rows = await entries(church.client, service);
    assert.deepEqual(songIds(rows), [s3.id, s1.id, s2.id, s4.id]);

    // s3 sits in b; put it in a as well, so that moving it from a into b clashes.
    await rpcOk(church.client, 'add_song_to_playlist',
      { p_playlist_id: service, p_song_id: s3.id, p_section_id: a, p_group_id: louvor.id, p_section_label: null });
    const refusals = [
      ['song move into a section that already has the song', church, 'move_playlist_song',
        { p_song_id: s3.id, p_from_section_id: a, p_to_section_id: b, p_to_position: 1 }, '23505'],
      ['song move to place 0', church, 'move_playlist_song',
        { p_song_id: s1.id, p_from_section_id: a, p_to_section_id: a, p_to_position: 0 }, '22023'],
      ['song move of a song not in the section', church, 'move_playlist_song',
        { p_song_id: s1.id, p_from_section_id: b, p_to_section_id: b, p_to_position: 1 }, 'P0002'],
      ['song move by an outsider', outsider, 'move_playlist_song',
        { p_song_id: s1.id, p_from_section_id: a, p_to_section_id: a, p_to_position: 1 }, '42501'],
      ['section move of a missing section', church, 'move_playlist_section',
        { p_section_id: MISSING, p_target_index: 1, p_merge_into_section_id: null }, 'P0002'],
      ['section move by an outsider', outsider, 'move_playlist_section',
        { p_section_id: a, p_target_index: 1, p_merge_into_section_id: null }, '42501'],
      ['reorder of a missing service', church, 'reorder_playlist_songs', { p_playlist_id: MISSING, p_song_ids: [s1.id] }, 'P0002'],
      ['reorder by an outsider', outsider, 'reorder_playlist_songs', { p_song_ids: [s1.id] }, '42501'],
    ];
    const before = await entries(church.client, service);
    for (const [what, who, fn, params, code] of refusals) {
      const { error } = await who.client.rpc(fn, { p_playlist_id: service, ...params });
      assert.equal(error?.code, code, what);
    }
    assert.deepEqual(await entries(church.client, service), before, 'refused calls change nothing');
  });

  test('concurrent changes to one service leave positions 1..n', async () => {
    const service = await newService(church);
    const [a, b] = [randomUUID(), randomUUID()];
    const many = await addSongs(church, 8);
    await fillService(church, service, [[a, many.slice(0, 4), louvor.id, null], [b, many.slice(4, 6), null, 'Solo']]);

    // A second member works on the same service at the same moment.
    const second = await signUpUser('Segundo Membro');
    await joinChurch(church, second);

    const results = await Promise.all([
      church.client.rpc('move_playlist_song',
        { p_playlist_id: service, p_song_id: many[0].id, p_from_section_id: a, p_to_section_id: a, p_to_position: 4 }),
      second.client.rpc('move_playlist_song',
        { p_playlist_id: service, p_song_id: many[5].id, p_from_section_id: b, p_to_section_id: a, p_to_position: 1 }),
      church.client.rpc('move_playlist_section',
        { p_playlist_id: service, p_section_id: b, p_target_index: 1, p_merge_into_section_id: null }),
      second.client.rpc('add_song_to_playlist',
        { p_playlist_id: service, p_song_id: many[6].id, p_section_id: a, p_group_id: louvor.id, p_section_label: null }),
      church.client.rpc('add_song_to_playlist',
        { p_playlist_id: service, p_song_id: many[7].id, p_section_id: b, p_group_id: null, p_section_label: 'Solo' }),
      second.client.rpc('reorder_playlist_songs',
        { p_playlist_id: service, p_song_ids: [many[3].id, many[2].id, many[1].id] }),
    ]);
    for (const { error } of results) assert.equal(error, null);

    const rows = await entries(church.client, service);
    assertPositions(rows);
    assert.equal(rows.length, 8, 'every song is there once');
    assert.deepEqual(new Set(songIds(rows)), new Set(many.map((s) => s.id)));
  });
});
