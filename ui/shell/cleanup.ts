// After a successful start-up sync: audio files whose song is no longer in
// the local cache (of any organisation) are removed. Only when the cache
// holds every church of the member: a church never synced into this copy
// (another one the member belongs to, or all of them after the copy was made
// anew) has songs the cache does not know, and their audio would go.
import { cacheRebuiltThisRun, getDb, getLastSync } from "../data/db";
import { listOrganizations } from "../data/remote";
import { SELECT_ALL_SONG_IDS } from "../data/statements";
import { cleanupOrphanedAudio } from "../media/audioStore";

// Whether every church the member belongs to has been synced into the cache.
async function everyChurchInCache(): Promise<boolean> {
  const orgs = await listOrganizations();
  if (orgs.error) throw orgs.error;
  for (const org of orgs.data ?? []) {
    if ((await getLastSync(org.id)) === null) return false;
  }
  return true;
}

export async function cleanupOrphans(): Promise<void> {
  try {
    const db = await getDb();
    if (cacheRebuiltThisRun()) {
      console.log("[cleanup] cópia local refeita nesta execução; áudios mantidos");
      return;
    }
    if (!(await everyChurchInCache())) {
      console.log("[cleanup] há igrejas ainda não sincronizadas nesta cópia; áudios mantidos");
      return;
    }
    const rows = await db.select<{ id: string }>(SELECT_ALL_SONG_IDS);
    const removed = await cleanupOrphanedAudio(new Set(rows.map((r) => r.id)));
    if (removed > 0) console.log("[cleanup] removidos " + removed + " arquivos órfãos de áudio");
  } catch (err) {
    console.warn("[cleanup] falha ao limpar órfãos:", err);
  }
}
