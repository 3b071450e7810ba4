// Every backend call the screens make outside the sync: the server functions
// and the direct table reads and writes. Each yields the (data, error) pair
// and never throws for a refusal or a failed request, so a screen tests the
// error first and then the result, and maps both through `outcomeOf`
// (./outcomes) to the words every screen shares.
//
// Parameter objects are built in the order the functions declare them; a
// value that is absent is left out of the body by the client.
import type { Session, SupabaseClient, User } from "@supabase/supabase-js";
import { processClient } from "./sessionPlace";

export interface RemoteError {
  /** The database's or the REST layer's code as text ("23505", "42501", "PGRST116"); may be empty. */
  code: string;
  message: string;
  details?: string | null;
  hint?: string | null;
  /** The HTTP status of the answer; 0 when none came (the request never reached the backend). */
  status?: number;
  /** The client's error class ("AuthApiError", "AuthRetryableFetchError" …), when it names one. */
  name?: string;
  /** Why the auth service found a password weak ("length", "characters", "pwned"). */
  reasons?: string[];
}

export interface Pair<T> {
  data: T | null;
  error: RemoteError | null;
}

/** What most server functions answer. */
export interface RpcResult {
  ok?: boolean;
  error?: string;
  id?: string;
}

export type SongType = "normal" | "playback" | "instrumental" | "vs";

function asRemoteError(err: unknown, status?: number): RemoteError {
  if (err && typeof err === "object") {
    const e = err as Record<string, unknown>;
    const out: RemoteError = {
      code: typeof e["code"] === "string" ? e["code"] : e["code"] != null ? String(e["code"]) : "",
      message: typeof e["message"] === "string" ? e["message"] : String(err),
      details: typeof e["details"] === "string" ? e["details"] : null,
      hint: typeof e["hint"] === "string" ? e["hint"] : null,
    };
    const answered = typeof e["status"] === "number" ? e["status"] : status;
    if (answered !== undefined) out.status = answered;
    if (typeof e["name"] === "string" && e["name"] !== "Error") out.name = e["name"];
    if (Array.isArray(e["reasons"])) out.reasons = e["reasons"].filter((r): r is string => typeof r === "string");
    return out;
  }
  return status === undefined ? { code: "", message: String(err) } : { code: "", message: String(err), status };
}

// The client reports refusals as values; a throw (a host failure the client
// did not expect, a bug in a fetch adapter) becomes one too, as a request
// that got no answer.
async function settle<T>(
  run: () => PromiseLike<{ data: unknown; error: unknown; status?: number }>,
): Promise<Pair<T>> {
  try {
    const { data, error, status } = await run();
    if (error) return { data: null, error: asRemoteError(error, status) };
    return { data: (data ?? null) as T | null, error: null };
  } catch (err) {
    return { data: null, error: asRemoteError(err, 0) };
  }
}

async function rpc<T = RpcResult>(
  fn: string,
  params: Record<string, unknown>,
  client?: SupabaseClient,
): Promise<Pair<T>> {
  const c = client ?? (await processClient());
  return settle<T>(() => c.rpc(fn, params));
}

// ---------------------------------------------------------------- identifiers

/** A random version-4 UUID for a section the user opens on this machine. */
export function newSectionId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ----------------------------------------------------------- server functions

export interface EditedSongRecord {
  id: string;
  org_id: string;
  youtube_url: string;
  thumbnail_url: string | null;
  duration_seconds: number | null;
  /** Only on rows read from the backend; the local cache has no such column. */
  added_by?: string | null;
}

export interface SongEdit {
  title: string;
  artist: string;
  songType: SongType;
  /** Chosen ministries; an empty list means none. */
  groupIds: readonly string[];
}

export function updateSong(song: EditedSongRecord, edit: SongEdit, client?: SupabaseClient) {
  const params: Record<string, unknown> = {
    p_song_id: song.id,
    p_org_id: song.org_id,
    p_youtube_url: song.youtube_url,
    p_thumbnail_url: song.thumbnail_url,
    p_duration_seconds: song.duration_seconds ?? null,
  };
  if (song.added_by != null) params["p_added_by"] = song.added_by;
  params["p_title"] = edit.title.trim();
  params["p_artist"] = edit.artist.trim();
  params["p_song_type"] = edit.songType;
  params["p_group_ids"] = edit.groupIds.length > 0 ? [...edit.groupIds] : null;
  return rpc<unknown>("update_song", params, client);
}

export function deleteSong(songId: string, client?: SupabaseClient) {
  return rpc("delete_song", { p_song_id: songId }, client);
}

export interface ServiceFields {
  name: string;
  /** ISO 8601 UTC texts. */
  scheduledAt: string;
  scheduledEnd: string;
}

export function createPlaylist(orgId: string, fields: ServiceFields, client?: SupabaseClient) {
  return rpc(
    "create_playlist",
    {
      p_org_id: orgId,
      p_name: fields.name.trim(),
      p_scheduled_at: fields.scheduledAt,
      p_scheduled_end: fields.scheduledEnd,
    },
    client,
  );
}

export function updatePlaylist(id: string, fields: ServiceFields, client?: SupabaseClient) {
  return rpc(
    "update_playlist",
    {
      p_id: id,
      p_name: fields.name.trim(),
      p_scheduled_at: fields.scheduledAt,
      p_scheduled_end: fields.scheduledEnd,
    },
    client,
  );
}

export function deletePlaylist(id: string, client?: SupabaseClient) {
  return rpc("delete_playlist", { p_id: id }, client);
}

/**
 * What a song's new entry says of its section: a ministry's section names its
 * ministry, a free-named one its label. A section read back from the cache
 * passes what its rows carry, which can be neither (rows left without a
 * ministry or a label) or both (a label on rows whose ministry this machine
 * no longer knows): the backend is told what the section already is.
 */
export interface SectionOwner {
  groupId: string | null;
  label: string | null;
}

export function addSongToPlaylist(
  playlistId: string,
  songId: string,
  sectionId: string,
  owner: SectionOwner,
  client?: SupabaseClient,
) {
  return rpc(
    "add_song_to_playlist",
    {
      p_playlist_id: playlistId,
      p_song_id: songId,
      p_section_id: sectionId,
      p_group_id: owner.groupId,
      p_section_label: owner.label,
    },
    client,
  );
}

export function removeSongFromPlaylist(playlistId: string, sectionId: string, songId: string, client?: SupabaseClient) {
  return rpc(
    "remove_song_from_playlist",
    { p_playlist_id: playlistId, p_section_id: sectionId, p_song_id: songId },
    client,
  );
}

export function renamePlaylistSection(playlistId: string, sectionId: string, newLabel: string, client?: SupabaseClient) {
  return rpc(
    "rename_playlist_section",
    { p_playlist_id: playlistId, p_section_id: sectionId, p_new_label: newLabel },
    client,
  );
}

export function deletePlaylistSection(playlistId: string, sectionId: string, client?: SupabaseClient) {
  return rpc("delete_playlist_section", { p_playlist_id: playlistId, p_section_id: sectionId }, client);
}

/** `toPosition`: the song's 1-based place in the whole service after the move. */
export function movePlaylistSong(
  playlistId: string,
  songId: string,
  fromSectionId: string,
  toSectionId: string,
  toPosition: number,
  client?: SupabaseClient,
) {
  return rpc<unknown>(
    "move_playlist_song",
    {
      p_playlist_id: playlistId,
      p_song_id: songId,
      p_from_section_id: fromSectionId,
      p_to_section_id: toSectionId,
      p_to_position: toPosition,
    },
    client,
  );
}

/** `targetIndex`: the section's 1-based place after the move. */
export function movePlaylistSection(
  playlistId: string,
  sectionId: string,
  targetIndex: number,
  mergeIntoSectionId: string | null,
  client?: SupabaseClient,
) {
  return rpc<unknown>(
    "move_playlist_section",
    {
      p_playlist_id: playlistId,
      p_section_id: sectionId,
      p_target_index: targetIndex,
      p_merge_into_section_id: mergeIntoSectionId,
    },
    client,
  );
}

export function reorderPlaylistSongs(playlistId: string, songIds: readonly string[], client?: SupabaseClient) {
  return rpc<unknown>("reorder_playlist_songs", { p_playlist_id: playlistId, p_song_ids: [...songIds] }, client);
}

/**
 * Joins the church whose invitation code this is. The code as typed is
 * trimmed and upper-cased here; the backend checks it and writes the
 * membership, answering `ok` with the church's `id`, or `error`
 * "invalid_code", "expired_code" or "already_member".
 */
export function joinOrganization(code: string, client?: SupabaseClient) {
  return rpc("join_organization", { p_code: code.trim().toUpperCase() }, client);
}

// ---------------------------------------------------------- direct table calls

export interface OrganizationRow {
  id: string;
  name: string;
}

/** The organisations this user may see (the backend decides which). */
export async function listOrganizations(client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<OrganizationRow[]>(() => c.from("organizations").select("id, name"));
}

export async function organizationName(orgId: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<{ name: string }>(() => c.from("organizations").select("name").eq("id", orgId).single());
}

export async function createOrganization(name: string, ownerId: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<OrganizationRow & { owner_id: string }>(() =>
    c.from("organizations").insert({ name: name.trim(), owner_id: ownerId }).select().single(),
  );
}

/** The owner's own membership of the church just created (joining goes through `joinOrganization`). */
export async function addMembership(userId: string, orgId: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("organization_members").insert({ user_id: userId, org_id: orgId }));
}

/**
 * The organisation's songs whose link holds the video id anywhere (`orgId`
 * null: none selected). Links of the same video come in several forms, so
 * the caller keeps those that really name it: "_" is a wildcard here too.
 */
export async function findSongsByVideoId(videoId: string, orgId: string | null, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<{ id: string; youtube_url: string }[]>(() =>
    c.from("songs").select("id, youtube_url").eq("org_id", orgId ?? "").like("youtube_url", `*${videoId}*`),
  );
}

export interface NewSong {
  org_id: string;
  youtube_url: string;
  title: string;
  artist: string;
  thumbnail_url: string | null;
  duration_seconds?: number | null;
  song_type: SongType;
}

export async function insertSong(song: NewSong, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  const row = {
    org_id: song.org_id,
    youtube_url: song.youtube_url,
    title: song.title,
    artist: song.artist,
    thumbnail_url: song.thumbnail_url,
    duration_seconds: song.duration_seconds ? song.duration_seconds : null,
    song_type: song.song_type,
  };
  return settle<Array<Record<string, unknown> & { id: string }>>(() => c.from("songs").insert(row).select());
}

/** Rolls back a song just inserted by the add-song flow. */
export async function deleteNewSong(songId: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("songs").delete().eq("id", songId));
}

export async function insertSongGroups(songId: string, groupIds: readonly string[], client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("song_groups").insert(groupIds.map((group_id) => ({ song_id: songId, group_id }))));
}

export async function deleteSongGroups(songId: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("song_groups").delete().eq("song_id", songId));
}

export interface GroupRow {
  id: string;
  org_id: string;
  name: string;
  color_index: number;
  updated_at?: string;
}

export async function insertGroup(name: string, orgId: string, colorIndex: number, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<GroupRow>(() =>
    c.from("groups").insert({ name: name.trim(), org_id: orgId, color_index: colorIndex }).select().single(),
  );
}

export async function updateGroup(id: string, name: string, colorIndex: number, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("groups").update({ name: name.trim(), color_index: colorIndex }).eq("id", id));
}

export async function deleteGroup(id: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<null>(() => c.from("groups").delete().eq("id", id));
}

// ----------------------------------------------------------- authentication

export interface AuthAnswer {
  session: Session | null;
  user: User | null;
}

export async function signInWithPassword(email: string, password: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<AuthAnswer>(() => c.auth.signInWithPassword({ email, password }));
}

export async function signUp(email: string, password: string, name: string, client?: SupabaseClient) {
  const c = client ?? (await processClient());
  return settle<AuthAnswer>(() => c.auth.signUp({ email, password, options: { data: { name } } }));
}
