// After a successful start-up sync: audio files whose song is no longer in
// the local cache (of any organisation) are removed. Not in a run whose
// cache was made anew: the songs of the member's other churches are not back
// in it yet, and their audio would go.
import { cacheRebuiltThisRun, getDb } from "../data/db";
import { SELECT_ALL_SONG_IDS } from "../data/statements";
import { cleanupOrphanedAudio } from "../media/audioStore";

export async function cleanupOrphans(): Promise<void> {
  try {
    const db = await getDb();
    if (cacheRebuiltThisRun()) {
      console.log("[cleanup] cópia local refeita nesta execução; áudios mantidos");
      return;
    }
    const rows = await db.select<{ id: string }>(SELECT_ALL_SONG_IDS);
    const removed = await cleanupOrphanedAudio(new Set(rows.map((r) => r.id)));
    if (removed > 0) console.log("[cleanup] removidos " + removed + " arquivos órfãos de áudio");
  } catch (err) {
    console.warn("[cleanup] falha ao limpar órfãos:", err);
  }
}
