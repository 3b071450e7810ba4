// After a successful start-up sync: audio files whose song is no longer in
// the local cache (of any organisation) are removed.
import { getDb } from "../data/db";
import { SELECT_ALL_SONG_IDS } from "../data/statements";
import { cleanupOrphanedAudio } from "../media/audioStore";

export async function cleanupOrphans(): Promise<void> {
  try {
    const db = await getDb();
    const rows = await db.select<{ id: string }>(SELECT_ALL_SONG_IDS);
    const removed = await cleanupOrphanedAudio(new Set(rows.map((r) => r.id)));
    if (removed > 0) console.log("[cleanup] removidos " + removed + " arquivos órfãos de áudio");
  } catch (err) {
    console.warn("[cleanup] falha ao limpar órfãos:", err);
  }
}
