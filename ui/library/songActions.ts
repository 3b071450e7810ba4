// What a song's actions menu does: deleting the song from the library,
// removing its file from this device, exporting it as mp3. Each runs apart
// from the card that started it, so a card that scrolls out of view (and is
// unmounted) does not cut a deletion short; the lists learn of it through
// the library counter.
import { OFFLINE_MESSAGES } from "../data/offline";
import { isOnline } from "../data/online";
import { deleteFromCache } from "../data/orgQueue";
import { logOutcome, outcomeOf } from "../data/outcomes";
import { deleteSong } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { hasAudioFile, refreshAudioFolder } from "../media/audioFolder";
import { deleteSongFile } from "../media/audioStore";
import { useDownloadQueue } from "../media/downloadQueue";
import { exportSongToMp3 } from "../media/youtube";
import { pauseAudio } from "../player/audioEngine";
import { usePlayerStore } from "../player/playerStore";
import { toastError, toastSuccess } from "../common/toastStore";
import { useLibraryUiStore } from "../common/libraryUiStore";
import type { LibrarySong } from "../data/librarySong";

export type ActionResult = { ok: true } | { ok: false; message: string };

export const STALE_LIST_TITLE = "A lista pode estar desatualizada";
export const STALE_LIST_BODY = "A alteração foi salva, mas a sincronização falhou. A lista se atualiza na próxima sincronização.";

/**
 * The sync after a change the backend accepted. Its failure does not undo
 * the change: the caller goes on, and the user learns that the lists may lag
 * until the next sync.
 */
export async function syncAfterChange(where: string): Promise<void> {
  const orgId = selectedOrgId();
  if (!orgId) return;
  try {
    await syncOrg(orgId);
  } catch (err) {
    console.warn(`[${where}] sincronização após a alteração falhou:`, err);
    toastError(STALE_LIST_TITLE, STALE_LIST_BODY);
  }
}

/** Stops the player when it holds this song, so nothing sounds from a file about to go. */
function releaseFromPlayer(songId: string): void {
  if (usePlayerStore.getState().currentSong?.id !== songId) return;
  pauseAudio();
  usePlayerStore.setState({ currentSong: null, isPlaying: false });
}

/**
 * Deletes the song from the organisation's library. `knownDownloaded`: the
 * card showed it as on the device.
 */
export async function deleteSongFromLibrary(song: LibrarySong, knownDownloaded: boolean): Promise<ActionResult> {
  if (!isOnline()) return { ok: false, message: OFFLINE_MESSAGES.delete };
  releaseFromPlayer(song.id);

  const outcome = outcomeOf("delete_song", await deleteSong(song.id));
  logOutcome(outcome);
  if (!outcome.succeeded) return { ok: false, message: outcome.message ?? "Não foi possível excluir esta música. Tente novamente." };

  // A queued or running download would write a file for a song that no
  // longer exists; cancelling it removes what the job wrote, and the song's
  // own file goes below like any deleted song's.
  const queued = useDownloadQueue.getState().byId[song.id] !== undefined;
  if (queued) useDownloadQueue.getState().cancel(song.id);

  try {
    await deleteFromCache(song.org_id, "songs", song.id);
  } catch (err) {
    // The backend no longer has it; the sync below removes it from the cache.
    console.error("[SongCard] delete local error:", err);
  }

  if (queued || knownDownloaded || hasAudioFile(song.id)) {
    try {
      await deleteSongFile(song.id);
    } catch (err) {
      console.warn("[SongCard] não foi possível apagar arquivo local:", err);
    }
  }

  await syncAfterChange("SongCard");
  useLibraryUiStore.getState().bumpLibrary();
  return { ok: true };
}

/** Removes the song's audio file from this device; the song stays in the library. */
export async function removeFromDevice(song: LibrarySong): Promise<boolean> {
  releaseFromPlayer(song.id);
  try {
    await deleteSongFile(song.id);
  } catch (err) {
    console.error("[SongCard] deleteSongFile error:", err);
    return false;
  }
  // No file was found to remove: the picture was out of date.
  if (hasAudioFile(song.id)) await refreshAudioFolder();
  return true;
}

export async function exportSong(song: LibrarySong): Promise<void> {
  const result = await exportSongToMp3(song.id, song.title);
  if (result.ok) {
    console.log("[SongCard] exportado:", result.value);
    toastSuccess("MP3 exportado", result.value);
  } else {
    console.error("[SongCard] export mp3 error:", result.error);
    toastError("Falha ao exportar MP3", result.error || "Tente novamente.");
  }
}
