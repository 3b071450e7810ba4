// One queue per organisation for everything that writes its rows into the
// local cache: the sync and the screens' own deletions. A sync reads the
// backend and then writes what it read; a deletion slipped in between would
// be undone by those writes, so each waits for the one before it.
import { getDb } from "./db";
import { DELETE_GROUP, DELETE_PLAYLIST, DELETE_SONG } from "./statements";

const queues = new Map<string, Promise<void>>();

/**
 * Runs `work` once every earlier piece of work queued for the organisation has
 * ended, whatever its outcome; answers what `work` answers. Organisations do
 * not wait for each other.
 */
export function runInOrgQueue<T>(orgId: string, work: () => Promise<T>): Promise<T> {
  const before = queues.get(orgId) ?? Promise.resolve();
  const run = before.then(work);
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  queues.set(orgId, settled);
  void settled.then(() => {
    if (queues.get(orgId) === settled) queues.delete(orgId);
  });
  return run;
}

const DELETES = { songs: DELETE_SONG, groups: DELETE_GROUP, playlists: DELETE_PLAYLIST } as const;

/** The cached tables a screen deletes from after the backend accepted the deletion. */
export type CachedTable = keyof typeof DELETES;

/**
 * Removes a song, ministry or service of the organisation from the local
 * cache (its links go with it), in the organisation's queue, so that a sync
 * that read the row before it was deleted cannot write it back.
 */
export function deleteFromCache(orgId: string, table: CachedTable, id: string): Promise<void> {
  return runInOrgQueue(orgId, async () => {
    const db = await getDb();
    await db.execute(DELETES[table], [id]);
  });
}
