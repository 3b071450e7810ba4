// Fixtures for the data tests: fresh signed-in users and churches with
// songs, ministries and services, made through the public API exactly as
// the application makes them. Every call checks its error, so a fixture
// that cannot be built fails loudly instead of making a later check lie.
import { randomUUID } from 'node:crypto';
import { signUpUser } from './helpers.mjs';

export function must({ data, error }, what) {
  if (error) throw new Error(`${what}: ${error.code} ${error.message}`);
  return data;
}

// A church owned by a fresh user, who is also its member, as onboarding does.
export async function newChurch(name = 'Igreja Teste') {
  const member = await signUpUser();
  const org = must(await member.client.from('organizations')
    .insert({ name, owner_id: member.user.id }).select().single(), 'create church');
  must(await member.client.from('organization_members')
    .insert({ user_id: member.user.id, org_id: org.id }), 'own membership');
  return { ...member, orgId: org.id };
}

/** A fresh invitation code in the form the join field produces. */
export function newCode(prefix = 'J') {
  return `${prefix}${randomUUID().replace(/-/g, '').slice(0, 12 - prefix.length).toUpperCase()}`;
}

// Another user joins the church the only way there is: with an open code,
// through the server function.
export async function joinChurch(church, joiner) {
  const code = newCode();
  must(await church.client.from('org_invite_codes').insert({ code, org_id: church.orgId }), 'code');
  const answer = must(await joiner.client.rpc('join_organization', { p_code: code }), 'join_organization');
  if (!answer?.ok) throw new Error(`join_organization: ${JSON.stringify(answer)}`);
}

let videoCounter = 0;
// A canonical link, as the client stores it: the id is exactly 11
// characters, which the backend checks, however many songs a test adds.
export function videoUrl() {
  videoCounter += 1;
  return `https://www.youtube.com/watch?v=${randomUUID().slice(0, 5)}${String(videoCounter).padStart(6, '0')}`;
}

export async function addSongs(church, count) {
  const rows = Array.from({ length: count }, (_, i) => ({
    org_id: church.orgId, youtube_url: videoUrl(), title: `Música ${i + 1}`, artist: 'Artista',
    thumbnail_url: null, duration_seconds: 200 + i, song_type: 'normal',
  }));
  return must(await church.client.from('songs').insert(rows).select(), 'insert songs');
}

export async function addMinistry(church, name = 'Louvor', colorIndex = 0) {
  return must(await church.client.from('groups')
    .insert({ name, org_id: church.orgId, color_index: colorIndex }).select().single(), 'insert ministry');
}

export async function rpcOk(client, fn, params) {
  const result = must(await client.rpc(fn, params), fn);
  if (!result?.ok) throw new Error(`${fn}: ${JSON.stringify(result)}`);
  return result;
}

export async function newService(church, name = 'Culto') {
  const start = new Date(Date.now() + 3600_000);
  const end = new Date(start.getTime() + 7200_000);
  const { id } = await rpcOk(church.client, 'create_playlist', {
    p_org_id: church.orgId, p_name: name, p_scheduled_at: start.toISOString(), p_scheduled_end: end.toISOString(),
  });
  return id;
}

// Adds songs to a service: sections is a list of [sectionId, songs,
// ministryId or null, label or null], added in order.
export async function fillService(church, serviceId, sections) {
  for (const [sectionId, songs, groupId, label] of sections) {
    for (const song of songs) {
      await rpcOk(church.client, 'add_song_to_playlist', {
        p_playlist_id: serviceId, p_song_id: song.id, p_section_id: sectionId,
        p_group_id: groupId ?? null, p_section_label: label ?? null,
      });
    }
  }
}

// The service's entries in position order.
export async function entries(client, serviceId) {
  return must(await client.from('playlist_songs')
    .select('section_id, song_id, position, group_id, section_label')
    .eq('playlist_id', serviceId), 'read entries')
    .sort((a, b) => a.position - b.position);
}
