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

/** A part of a batch sent ahead with `stageBatch`: the host holds its statements for the batch that names it. */
export interface StagedPart {
  staged: number;
}

/** A statement of a batch as it travels: run once per row of `rows`, or once with `values`; or a part sent ahead. */
export type BatchItem = SqlStatement | { query: string; rows: SqlValue[][] } | StagedPart;

function isStaged(item: SqlStatement | StagedPart): item is StagedPart {
  return "staged" in item;
}

/**
 * The statements with each run of the same text made one item with a row of
 * values per statement, in the same order. A sync writes thousands of rows
 * through a few statements; sent once a row, their texts were most of its
 * message, and the time to carry and read it grows with its size.
 */
export function packBatch(statements: (SqlStatement | StagedPart)[]): BatchItem[] {
  const out: BatchItem[] = [];
  for (let i = 0; i < statements.length; ) {
    const first = statements[i]!;
    if (isStaged(first)) {
      out.push(first);
      i++;
      continue;
    }
    const { query } = first;
    let end = i + 1;
    while (end < statements.length) {
      const next = statements[end]!;
      if (isStaged(next) || next.query !== query) break;
      end++;
    }
    out.push(end - i === 1 ? first : { query, rows: (statements.slice(i, end) as SqlStatement[]).map((s) => s.values) });
    i = end;
  }
  return out;
}

/**
 * Applies the statements one after the other inside one transaction and
 * stops at the first failure with that statement's error text. By default
 * the ones applied before the failure stay; with `atomic` a failure undoes
 * the whole batch, and no reader ever sees part of it. A staged part runs
 * its statements in its place, and is used up by the call whatever its
 * outcome. Answers how many were applied.
 */
export function executeBatch(
  db: string,
  statements: (SqlStatement | StagedPart)[],
  options: { atomic?: boolean } = {},
): Promise<number> {
  const items = packBatch(statements);
  return invoke<number>("db.execute_batch", options.atomic ? { db, statements: items, atomic: true } : { db, statements: items }, {
    textOnly: true,
  });
}

/**
 * Carries statements to the host ahead of the batch that will run them:
 * a large write crosses the bridge and is read there while the caller is
 * still busy with other work. Held for two minutes at most.
 */
export async function stageBatch(statements: SqlStatement[]): Promise<StagedPart> {
  return { staged: await invoke<number>("db.stage_batch", { statements: packBatch(statements) }, { textOnly: true }) };
}

/** Forgets a part no batch will name. */
export async function dropStaged(part: StagedPart): Promise<void> {
  await invoke<boolean>("db.drop_staged", { staged: part.staged });
}
