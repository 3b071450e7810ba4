// Creating, editing and deleting a service: the backend call, what its answer
// means, and the sync after it. The screens decide what to draw from the
// answers here; nothing in this file touches the screen.
import { deleteFromCache } from "../data/orgQueue";
import { logOutcome, outcomeOf } from "../data/outcomes";
import { createPlaylist, deletePlaylist, updatePlaylist } from "../data/remote";
import type { ServiceFields } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { FORM_TEXTS } from "./serviceForm";

/** What a failure without words of its own shows. */
export const FALLBACK_ERROR = "Algo deu errado.";

export type SaveAnswer =
  /** Nothing was changed on the backend (or nothing is known to be). */
  | { kind: "refused"; message: string }
  /**
   * The backend has the service. `syncError` is set when the sync after it
   * failed: the local copy does not show the change yet. It is a sentence
   * for the member; the sync's own error goes to the log.
   */
  | { kind: "saved"; id: string; syncError: string | null };

/** What a change that reached the backend but not the local copy shows. */
export const SAVED_UNSYNCED = "A alteração foi salva, mas não foi possível sincronizar agora; a lista pode estar desatualizada.";

/** Runs the organisation's sync; answers its failure's words, or null. */
export async function syncAfterChange(orgId: string | null, where: string): Promise<string | null> {
  if (!orgId) return null;
  try {
    await syncOrg(orgId);
    return null;
  } catch (err) {
    console.error(`[${where}] sincronização falhou:`, err);
    return SAVED_UNSYNCED;
  }
}

/**
 * Creates the service (`editedId` null) or updates it, then syncs. The
 * fields are already checked; the name is trimmed here once more, as the
 * call's parameters are built.
 */
export async function saveService(editedId: string | null, fields: ServiceFields): Promise<SaveAnswer> {
  const orgId = selectedOrgId();
  if (!orgId) return { kind: "refused", message: FORM_TEXTS.noOrg };
  if (editedId !== null) {
    const outcome = outcomeOf("update_playlist", await updatePlaylist(editedId, fields));
    logOutcome(outcome);
    if (!outcome.succeeded) return { kind: "refused", message: outcome.message ?? FALLBACK_ERROR };
    return { kind: "saved", id: editedId, syncError: await syncAfterChange(orgId, "PlaylistFormModal") };
  }
  const pair = await createPlaylist(orgId, fields);
  const outcome = outcomeOf("create_playlist", pair);
  logOutcome(outcome);
  const id = pair.data?.id;
  if (!outcome.succeeded || !id) return { kind: "refused", message: outcome.message ?? FALLBACK_ERROR };
  return { kind: "saved", id, syncError: await syncAfterChange(orgId, "PlaylistFormModal") };
}

export type DeleteAnswer =
  | { kind: "refused"; message: string }
  /** Gone from the backend and from the local copy; `syncError` as for a save. */
  | { kind: "deleted"; syncError: string | null };

/** The screen a deletion starts from: its words and console lines differ. */
export type DeletingScreen = "Playlists" | "PlaylistDetail";

const DELETE_LOG: Record<DeletingScreen, string> = {
  Playlists: "Playlists.handleDelete",
  PlaylistDetail: "PlaylistDetail",
};

/**
 * Deletes the service on the backend, then from the local copy (in the
 * organisation's queue, so that a sync already reading cannot write it back),
 * then syncs.
 */
export async function deleteService(id: string, from: DeletingScreen = "Playlists"): Promise<DeleteAnswer> {
  const outcome = outcomeOf(`delete_playlist:${from}`, await deletePlaylist(id));
  logOutcome(outcome);
  if (!outcome.succeeded) return { kind: "refused", message: outcome.message ?? FALLBACK_ERROR };
  const orgId = selectedOrgId();
  try {
    await deleteFromCache(orgId ?? "", "playlists", id);
  } catch (err) {
    // The backend no longer has it: the next sync removes the local row.
    console.error(`[${DELETE_LOG[from]}] falha ao remover do cache local:`, err);
  }
  return { kind: "deleted", syncError: await syncAfterChange(orgId, DELETE_LOG[from]) };
}
