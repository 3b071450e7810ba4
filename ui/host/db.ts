// Typed calls to the host's database service. Values bind by their kind on
// the host: text as TEXT, numbers as REAL, null as NULL, anything else as its
// JSON text.
import { invoke } from "./core";

export type SqlValue = string | number | null | boolean;

export type Row = Record<string, unknown>;

export interface SqlStatement {
  query: string;
  values: SqlValue[];
}

/** Opens (and on the first load of a run, migrates) a database; answers its address. */
export function load(db: string): Promise<string> {
  return invoke<string>("db.load", { db });
}

/** Runs one statement; answers [rows affected, last inserted row id]. */
export function execute(db: string, query: string, values: SqlValue[] = []): Promise<[number, number]> {
  return invoke<[number, number]>("db.execute", { db, query, values });
}

/** Runs a query; answers its rows keyed by column name. */
export function select<T = Row>(db: string, query: string, values: SqlValue[] = []): Promise<T[]> {
  return invoke<T[]>("db.select", { db, query, values });
}

/**
 * Applies the statements one after the other inside one transaction and
 * stops at the first failure with that statement's error text. By default
 * the ones applied before the failure stay; with `atomic` a failure undoes
 * the whole batch, and no reader ever sees part of it. Answers how many were
 * applied.
 */
export function executeBatch(db: string, statements: SqlStatement[], options: { atomic?: boolean } = {}): Promise<number> {
  return invoke<number>("db.execute_batch", options.atomic ? { db, statements, atomic: true } : { db, statements });
}
