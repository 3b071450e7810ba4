// The add-song flow: find a video (search or pasted link), confirm its
// details, create the song on the backend, download its audio and sync. A
// song is only kept when its download succeeds; otherwise the rows the flow
// created are removed again.
import { create } from "zustand";
import { useAuthStore } from "../data/authStore";
import { getDb } from "../data/db";
import { findSongsByVideoId, insertSong, insertSongGroups, type SongType } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { serviceMessage } from "../data/serviceMessages";
import { SELECT_GROUP_NAMES_BY_ORG } from "../data/statements";
import { syncOrg } from "../data/sync";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { resetPreview, stopPreview } from "../common/preview";
import { startDownload } from "./download";
import { forgetRollback, rememberRollback, rollBackSong, type PendingRollback } from "./pendingRollbacks";
import {
  fetchYoutubeMetadata,
  searchYoutube,
  thumbnailUrl,
  videoLinkOf,
  type SearchResult,
  type VideoMetadata,
} from "./youtube";

export const SEARCH_DELAY_MS = 500;
const SEARCH_TRIES = 2;
const CREEP_TICK_MS = 150;
const CREEP_SECONDS = 7;
const CREEP_CAP = 0.95;
const DONE_DELAY_MS = 400;

export const MSG_DUPLICATE_SYNCED = "Essa música já existe na biblioteca. A biblioteca foi sincronizada.";
export const MSG_SOMETHING_WRONG = "Algo deu errado. Tente novamente.";
export const MSG_NO_METADATA = "Dados de metadados ausentes.";
export const MSG_DUPLICATE = "Essa música já existe na biblioteca.";
export const MSG_NO_PERMISSION = "Sem permissão para adicionar músicas.";
export const MSG_SAVE_FAILED = "Não foi possível salvar a música. Tente novamente.";
export const MSG_GROUPS_FAILED = "Não foi possível associar os ministérios. Tente novamente.";

export type AddSongStep = 1 | 2 | 3 | 4;
export type SearchMode = "search" | "url";
export type SearchStatus = "empty" | "failed" | null;

export interface Ministry {
  id: string;
  name: string;
}

export interface AddSongState {
  step: AddSongStep;
  mode: SearchMode;
  searchText: string;
  searching: boolean;
  searchStatus: SearchStatus;
  results: SearchResult[];
  linkText: string;
  busy: boolean;
  saving: boolean;
  metadata: VideoMetadata | null;
  title: string;
  artist: string;
  ministries: Ministry[];
  chosen: string[];
  songType: SongType;
  orgId: string;
  progress: number;
  error: string | null;
}

const initial: AddSongState = {
  step: 1,
  mode: "search",
  searchText: "",
  searching: false,
  searchStatus: null,
  results: [],
  linkText: "",
  busy: false,
  saving: false,
  metadata: null,
  title: "",
  artist: "",
  ministries: [],
  chosen: [],
  songType: "normal",
  orgId: "",
  progress: 0,
  error: null,
};

export const useAddSongStore = create<AddSongState>()(() => ({ ...initial }));

const set = (partial: Partial<AddSongState>) => useAddSongStore.setState(partial);
const get = () => useAddSongStore.getState();

// ------------------------------------------------------------------ search

let searchTimer: ReturnType<typeof setTimeout> | undefined;
let searchGeneration = 0;
let lastSearched: string | null = null;

function cancelPendingSearch(): void {
  clearTimeout(searchTimer);
  searchTimer = undefined;
}

// Drops the pending search and every answer still on its way.
function dropSearches(): void {
  cancelPendingSearch();
  searchGeneration++;
  lastSearched = null;
}

export function setSearchText(text: string): void {
  set({ searchText: text });
  if (text.trim().length < 2) {
    // A pending or running search of the longer text would fill the list
    // under a field that no longer asks for it.
    dropSearches();
    set({ results: [], searchStatus: null, searching: false });
    return;
  }
  // Back to the searched text: its results stand, and a search still
  // pending for what was typed in between would replace them.
  cancelPendingSearch();
  if (text === lastSearched) return;
  searchTimer = setTimeout(() => void runSearch(text), SEARCH_DELAY_MS);
}

/** Enter in the field: no waiting. */
export function searchNow(): void {
  cancelPendingSearch();
  void runSearch(get().searchText);
}

/** "Tentar novamente" of the unavailable box. */
export function retrySearch(): void {
  searchNow();
}

export async function runSearch(text: string): Promise<void> {
  if (text.trim().length < 2) {
    set({ results: [] });
    return;
  }
  lastSearched = text;
  const generation = ++searchGeneration;
  set({ searching: true, searchStatus: null, results: [] });
  for (let attempt = 1; attempt <= SEARCH_TRIES; attempt++) {
    if (generation !== searchGeneration) return;
    const answer = await searchYoutube(text);
    if (generation !== searchGeneration) return;
    if (answer.ok) {
      set({ results: answer.value, searchStatus: answer.value.length === 0 ? "empty" : null, searching: false });
      return;
    }
    console.warn(`[doSearch] tentativa ${attempt}/${SEARCH_TRIES}:`, answer.error);
  }
  set({ searchStatus: "failed", searching: false });
}

export function setMode(mode: SearchMode): void {
  if (mode === get().mode) return;
  dropSearches();
  stopPreview();
  set({ mode, searchText: "", results: [], searchStatus: null, searching: false, error: null });
}

// -------------------------------------------------------- finding the video

async function loadMinistries(orgId: string): Promise<Ministry[]> {
  const db = await getDb();
  return db.select<Ministry>(SELECT_GROUP_NAMES_BY_ORG, [orgId]);
}

async function syncQuietly(orgId: string, where: string): Promise<void> {
  try {
    await syncOrg(orgId);
  } catch (err) {
    console.warn(`[${where}] sincronização falhou:`, err);
  }
}

// Answers true when the video is already in the library (after syncing it),
// whatever form of link the song was stored with.
async function isDuplicate(url: string, orgId: string): Promise<boolean> {
  const link = videoLinkOf(url);
  if (!link.ok) throw new Error(link.error);
  const videoId = link.value.id;
  const found = await findSongsByVideoId(videoId, orgId);
  if (found.error) throw found.error;
  if (!(found.data ?? []).some((song) => sameVideo(song.youtube_url, videoId))) return false;
  await syncQuietly(orgId, "addSong");
  set({ error: MSG_DUPLICATE_SYNCED });
  return true;
}

function sameVideo(storedUrl: string, videoId: string): boolean {
  const link = videoLinkOf(storedUrl);
  return link.ok && link.value.id === videoId;
}

async function toStepTwo(metadata: VideoMetadata, orgId: string): Promise<void> {
  const ministries = await loadMinistries(orgId);
  set({
    step: 2,
    metadata,
    title: metadata.title,
    artist: metadata.artist,
    ministries,
    chosen: [],
    orgId,
  });
}

export async function selectResult(result: SearchResult): Promise<void> {
  if (get().busy) return;
  stopPreview();
  set({ error: null, busy: true });
  try {
    const orgId = selectedOrgId() ?? "";
    if (await isDuplicate(result.webpage_url, orgId)) return;
    await toStepTwo(
      {
        title: result.title,
        artist: result.channel,
        thumbnail_url: thumbnailUrl(result.id),
        duration_seconds: result.duration,
        normalizedUrl: result.webpage_url,
      },
      orgId,
    );
  } catch (err) {
    console.error("[handleSelectResult]", err);
    set({ error: err instanceof Error ? MSG_SOMETHING_WRONG : caughtMessage(err) });
  } finally {
    set({ busy: false });
  }
}

export async function fetchLink(): Promise<void> {
  const { linkText, busy } = get();
  if (busy || linkText.trim() === "") return;
  set({ error: null, busy: true });
  try {
    const answer = await fetchYoutubeMetadata(linkText);
    if (!answer.ok) throw new Error(answer.error);
    const orgId = selectedOrgId() ?? "";
    if (await isDuplicate(answer.value.normalizedUrl, orgId)) return;
    await toStepTwo(answer.value, orgId);
  } catch (err) {
    console.error("[handleFetchMetadata]", err);
    set({ error: caughtMessage(err) });
  } finally {
    set({ busy: false });
  }
}

// ---------------------------------------------------------------- step two

export function toggleMinistry(id: string): void {
  const chosen = get().chosen;
  set({ chosen: chosen.includes(id) ? chosen.filter((c) => c !== id) : [...chosen, id] });
}

export function back(): void {
  if (get().saving) return;
  set({ step: 1, error: null });
}

function insertErrorMessage(error: { code: string }): string {
  if (error.code === "23505") return MSG_DUPLICATE;
  if (error.code === "42501") return MSG_NO_PERMISSION;
  return serviceMessage(error, MSG_SAVE_FAILED);
}

// A caught failure's sentence: the add-song steps throw errors that carry
// one; a backend read's error (a plain object) says what went wrong with the
// connection, or gets the general sentence.
function caughtMessage(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  return serviceMessage(err, MSG_SOMETHING_WRONG);
}

let creepTimer: ReturnType<typeof setInterval> | undefined;

function raiseProgress(value: number): void {
  if (value > get().progress) set({ progress: value });
}

/** The share step 3 shows after `seconds` without news from the job. */
export function creep(seconds: number): number {
  return Math.min(1 - Math.exp(-seconds / CREEP_SECONDS), CREEP_CAP);
}

function startCreep(): void {
  const startedAt = Date.now();
  clearInterval(creepTimer);
  creepTimer = setInterval(() => raiseProgress(creep((Date.now() - startedAt) / 1000)), CREEP_TICK_MS);
}

function stopCreep(): void {
  clearInterval(creepTimer);
  creepTimer = undefined;
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** "Baixar música". */
export async function confirmAdd(): Promise<void> {
  const state = get();
  if (state.saving) return;
  const metadata = state.metadata;
  if (!metadata) {
    set({ error: MSG_NO_METADATA, step: 1 });
    return;
  }
  set({ saving: true, error: null });
  const orgId = state.orgId;
  let created: PendingRollback | null = null;
  try {
    const inserted = await insertSong({
      org_id: orgId,
      youtube_url: metadata.normalizedUrl,
      title: state.title,
      artist: state.artist,
      thumbnail_url: metadata.thumbnail_url,
      duration_seconds: metadata.duration_seconds > 0 ? metadata.duration_seconds : null,
      song_type: state.songType,
    });
    if (inserted.error) {
      const user = useAuthStore.getState().user;
      console.error("[handleConfirm] songs insert error:", inserted.error.code, inserted.error.message);
      console.error("[handleConfirm] context:", { orgId, userId: user?.id ?? null, email: user?.email ?? null });
      set({ error: insertErrorMessage(inserted.error) });
      return;
    }
    const song = inserted.data?.[0];
    if (!song) {
      console.error("[handleConfirm] songs insert retornou sem dados (possível bloqueio de RLS no SELECT)");
      set({ error: MSG_SAVE_FAILED });
      return;
    }
    created = { songId: song.id, orgId };
    // Written down from here on: a removal that cannot reach the backend,
    // or quitting during the download, leaves it to a later retry.
    rememberRollback(created);
    if (state.chosen.length > 0) {
      const linked = await insertSongGroups(song.id, state.chosen);
      if (linked.error) {
        await rollBackSong(created);
        created = null;
        console.error("[handleConfirm] song_groups insert error:", linked.error.code, linked.error.message);
        set({ error: serviceMessage(linked.error, MSG_GROUPS_FAILED) });
        return;
      }
    }

    set({ step: 3, progress: 0 });
    startCreep();
    const job = startDownload(song.id, metadata.normalizedUrl, raiseProgress);
    const outcome = await job.promise;
    stopCreep();
    if (outcome.ok) {
      forgetRollback(song.id);
      created = null;
      await syncQuietly(orgId, "handleConfirm");
      useLibraryUiStore.getState().bumpLibrary();
      raiseProgress(1);
      await wait(DONE_DELAY_MS);
      set({ step: 4 });
      return;
    }
    await rollBackSong(created);
    created = null;
    await syncQuietly(orgId, "handleConfirm");
    console.error("[handleConfirm] download error:", outcome.error);
    set({ error: outcome.error || MSG_SOMETHING_WRONG, step: 2 });
  } catch (err) {
    stopCreep();
    console.error("[handleConfirm]", err);
    if (created) {
      await rollBackSong(created);
      await syncQuietly(orgId, "handleConfirm");
    }
    set({ error: MSG_SOMETHING_WRONG, ...(get().step === 3 ? { step: 2 as const } : {}) });
  } finally {
    set({ saving: false });
  }
}

// ------------------------------------------------------------------- reset

/** At every opening and on "Adicionar outra". */
export function resetAddSong(): void {
  resetPreview();
  dropSearches();
  stopCreep();
  useAddSongStore.setState({ ...initial });
}

/** Closing is refused during the download. */
export function canClose(): boolean {
  return get().step !== 3;
}
