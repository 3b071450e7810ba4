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

/** A statement of a batch as it travels: run once per row of `rows`, or once with `values`. */
export type BatchItem = SqlStatement | { query: string; rows: SqlValue[][] };

/**
 * The statements with each run of the same text made one item with a row of
 * values per statement, in the same order. A sync writes thousands of rows
 * through a few statements; sent once a row, their texts were most of its
 * message, and the time to carry and read it grows with its size.
 */
export function packBatch(statements: SqlStatement[]): BatchItem[] {
  const out: BatchItem[] = [];
  for (let i = 0; i < statements.length; ) {
    const { query } = statements[i]!;
    let end = i + 1;
    while (end < statements.length && statements[end]!.query === query) end++;
    out.push(end - i === 1 ? statements[i]! : { query, rows: statements.slice(i, end).map((s) => s.values) });
    i = end;
  }
  return out;
}

/**
 * Applies the statements one after the other inside one transaction and
 * stops at the first failure with that statement's error text. By default
 * the ones applied before the failure stay; with `atomic` a failure undoes
 * the whole batch, and no reader ever sees part of it. Answers how many were
 * applied.
 */
export function executeBatch(db: string, statements: SqlStatement[], options: { atomic?: boolean } = {}): Promise<number> {
  const items = packBatch(statements);
  return invoke<number>("db.execute_batch", options.atomic ? { db, statements: items, atomic: true } : { db, statements: items });
}
