// The one way into the local cache: a single shared handle on the host
// database, opened on first use and never closed.
import { forgetEarlyCalls } from "../host/core";
import * as hostDb from "../host/db";
import type { Row, SqlStatement, SqlValue, StagedPart } from "../host/db";
import { CACHE_DATABASE } from "./cacheAddress";
import { SELECT_SYNC_VALUE, UPSERT_SYNC_VALUE } from "./statements";

export type { Row, SqlStatement, SqlValue, StagedPart };
export { CACHE_DATABASE };

export interface Db {
  select<T = Row>(query: string, values?: SqlValue[]): Promise<T[]>;
  execute(query: string, values?: SqlValue[]): Promise<[number, number]>;
  /**
   * Applies the statements in order, each committed by itself; stops at the
   * first failure with its error, leaving the earlier ones applied.
   */
  executeBatch(statements: SqlStatement[]): Promise<void>;
  /**
   * Applies the statements in order, all or none: a failure undoes every one
   * of them, and no reader sees part of the list. Sent as one call whatever
   * its length; a staged part runs its statements in its place.
   */
  executeAtomically(statements: (SqlStatement | StagedPart)[]): Promise<void>;
  /**
   * Sends statements ahead of the `executeAtomically` that will name the
   * part: a large write's transfer then overlaps the caller's other work.
   * Nothing is written until that call.
   */
  stage(statements: SqlStatement[]): Promise<StagedPart>;
  /** Forgets a staged part that no call will name. */
  dropStaged(part: StagedPart): Promise<void>;
}

// Bigger lists are sent in several calls, so one bridge message stays a few
// hundred kilobytes and other callers' statements can run in between.
const BATCH_SIZE = 500;

// The start of a host error that says the database was found damaged and
// made anew; the path of the damaged file, kept beside it, follows. The host
// answers every call so until a load has answered it once.
const REBUILT_NOTICE = "cópia local refeita: ";

/** Said by a handle opened before the cache was made anew; read again with `getDb`. */
export const STALE_HANDLE_MESSAGE = "A cópia local foi refeita; tente de novo.";

/** The kept file's path when the error is the host's notice of a new cache, else null. */
export function rebuiltCacheFile(err: unknown): string | null {
  const message = err instanceof Error ? err.message : null;
  return message?.startsWith(REBUILT_NOTICE) ? message.slice(REBUILT_NOTICE.length) : null;
}

// Counts the cache's remakings in this run; a handle works only in its own.
let generation = 0;
// Moves as each write through a handle begins and as it ends, and with each
// remaking: a read taken while it stayed put shows what the cache holds now.
let changes = 0;

/** A mark of the cache's contents: the same at two moments, nothing was written between them. */
export function cacheChanges(): number {
  return changes + generation;
}
const rebuilt: string[] = [];
const rebuildListeners = new Set<(keptFile: string) => void>();

function noteRebuilt(keptFile: string): void {
  if (rebuilt.includes(keptFile)) return;
  rebuilt.push(keptFile);
  generation += 1;
  // The next caller opens the new file; an opening still loading learns of
  // it from its own load.
  if (openedAs !== null) {
    opening = null;
    openedAs = null;
  }
  console.warn(`[getDb] cópia local danificada; guardada em ${keptFile} e refeita pelas migrações`);
  for (const listener of [...rebuildListeners]) {
    try {
      listener(keptFile);
    } catch (err) {
      console.error("[getDb] ouvinte da cópia refeita falhou:", err);
    }
  }
}

/**
 * Tells `listener` the kept file of each remaking of the cache in this run,
 * those before the subscription first; answers the unsubscribe.
 */
export function subscribeCacheRebuilt(listener: (keptFile: string) => void): () => void {
  rebuildListeners.add(listener);
  for (const keptFile of [...rebuilt]) listener(keptFile);
  return () => void rebuildListeners.delete(listener);
}

/** Whether the cache was made anew in this run (what it held is gone until a sync). */
export function cacheRebuiltThisRun(): boolean {
  return rebuilt.length > 0;
}

function handleFor(address: string, own: number): Db {
  // A statement meant for the old file, such as a sync's writes after reading
  // its last-sync mark there, never lands in the new one.
  const call = async <T>(run: () => Promise<T>): Promise<T> => {
    if (own !== generation) throw new Error(STALE_HANDLE_MESSAGE);
    try {
      return await run();
    } catch (err) {
      const keptFile = rebuiltCacheFile(err);
      if (keptFile !== null) noteRebuilt(keptFile);
      throw err;
    }
  };
  // A read the index page made at the start (the side bar's) is taken only
  // while nothing has been written since.
  const write = async <T>(run: () => Promise<T>): Promise<T> => {
    forgetEarlyCalls("db.select");
    changes++;
    try {
      return await call(run);
    } finally {
      changes++;
    }
  };
  return {
    select: (query, values = []) => call(() => hostDb.select(address, query, values)),
    execute: (query, values = []) => write(() => hostDb.execute(address, query, values)),
    executeBatch: (statements) =>
      write(async () => {
        for (let i = 0; i < statements.length; i += BATCH_SIZE) {
          await call(() => hostDb.executeBatch(address, statements.slice(i, i + BATCH_SIZE)));
        }
      }),
    async executeAtomically(statements) {
      await write(() => hostDb.executeBatch(address, statements, { atomic: true }));
    },
    stage: (statements) => call(() => hostDb.stageBatch(statements)),
    dropStaged: (part) => call(() => hostDb.dropStaged(part)),
  };
}

// Held from the moment the opening starts, so that callers arriving while it
// runs wait for the same one; a failed opening stays failed for the run. A
// remade cache is opened anew.
let opening: Promise<Db> | null = null;
// The generation of the opening's handle, once its load has answered.
let openedAs: number | null = null;

async function loadCache(): Promise<string> {
  try {
    return await hostDb.load(CACHE_DATABASE);
  } catch (err) {
    const keptFile = rebuiltCacheFile(err);
    if (keptFile === null) throw err;
    noteRebuilt(keptFile);
    return await hostDb.load(CACHE_DATABASE);
  }
}

export function getDb(): Promise<Db> {
  if (!opening) {
    opening = (async () => {
      const address = await loadCache();
      const own = generation;
      openedAs = own;
      // Foreign keys need no statement here: the host turns them on for
      // every connection of its pool, where a PRAGMA sent from here would
      // reach only the one connection that ran it.
      return handleFor(address, own);
    })();
  }
  return opening;
}

function syncKey(orgId: string): string {
  return "last_sync_" + orgId;
}

/** The recorded time of the organisation's last successful sync, or null. */
export async function getLastSync(orgId: string): Promise<string | null> {
  const db = await getDb();
  const rows = await db.select<{ value: string }>(SELECT_SYNC_VALUE, [syncKey(orgId)]);
  return rows[0]?.value ?? null;
}

export async function setLastSync(orgId: string, value: string): Promise<void> {
  const db = await getDb();
  const { query, values } = lastSyncWrite(orgId, value);
  await db.execute(query, values);
}

/** The statement recording the last sync, for a caller that batches it with others. */
export function lastSyncWrite(orgId: string, value: string): SqlStatement {
  return { query: UPSERT_SYNC_VALUE, values: [syncKey(orgId), value] };
}
