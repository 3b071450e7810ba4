// The one way into the local cache: a single shared handle on the host
// database, opened on first use and never closed.
import * as hostDb from "../host/db";
import type { Row, SqlStatement, SqlValue } from "../host/db";
import { PRAGMA_FOREIGN_KEYS_ON, SELECT_SYNC_VALUE, UPSERT_SYNC_VALUE } from "./statements";

export type { Row, SqlStatement, SqlValue };

export const CACHE_DATABASE = "sqlite:harmonela.db";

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
   * its length.
   */
  executeAtomically(statements: SqlStatement[]): Promise<void>;
}

// Bigger lists are sent in several calls, so one bridge message stays a few
// hundred kilobytes and other callers' statements can run in between.
const BATCH_SIZE = 500;

function handleFor(address: string): Db {
  return {
    select: (query, values = []) => hostDb.select(address, query, values),
    execute: (query, values = []) => hostDb.execute(address, query, values),
    async executeBatch(statements) {
      for (let i = 0; i < statements.length; i += BATCH_SIZE) {
        await hostDb.executeBatch(address, statements.slice(i, i + BATCH_SIZE));
      }
    },
    async executeAtomically(statements) {
      await hostDb.executeBatch(address, statements, { atomic: true });
    },
  };
}

// Held from the moment the opening starts, so that callers arriving while it
// runs wait for the same one; a failed opening stays failed for the run.
let opening: Promise<Db> | null = null;

export function getDb(): Promise<Db> {
  if (!opening) {
    opening = (async () => {
      const address = await hostDb.load(CACHE_DATABASE);
      await hostDb.execute(address, PRAGMA_FOREIGN_KEYS_ON, []);
      return handleFor(address);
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
