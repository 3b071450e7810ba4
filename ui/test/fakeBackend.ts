// A recorded stand-in for the backend's REST reads, served through the fetch
// of a real supabase-js client, so the client builds the requests and reads
// the answers exactly as it does against the backend. It knows the tables the
// sync reads, the `eq.`/`gte.` filters, and the two inner embeddings
// (`songs!inner(...)` on song_groups, `playlists!inner(...)` on playlist_songs).
import { createClient } from "@supabase/supabase-js";
import type { SupabaseClient } from "@supabase/supabase-js";

export type BackendRow = Record<string, unknown>;

export interface BackendTables {
  songs: BackendRow[];
  groups: BackendRow[];
  playlists: BackendRow[];
  song_groups: BackendRow[];
  playlist_songs: BackendRow[];
}

export interface RecordedRequest {
  table: string;
  params: URLSearchParams;
  method: string;
}

type Failure =
  | { kind: "status"; status: number; body: Record<string, unknown> }
  | { kind: "transport"; error: Error };

export interface FakeBackend {
  tables: BackendTables;
  client: SupabaseClient;
  requests: RecordedRequest[];
  /** Makes every read of the table fail until lifted. */
  fail(table: keyof BackendTables, failure: Failure): () => void;
  /** Holds every answer until the returned function is called. */
  hold(): () => void;
}

// Which column of a link table points at the embedded table's `id`.
const EMBEDDINGS: Record<string, Record<string, string>> = {
  song_groups: { songs: "song_id" },
  playlist_songs: { playlists: "playlist_id" },
};

function splitTop(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = "";
  for (const ch of list) {
    if (ch === "(") depth++;
    if (ch === ")") depth--;
    if (ch === "," && depth === 0) {
      out.push(cur.trim());
      cur = "";
    } else cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

function matches(value: unknown, filter: string): boolean {
  const dot = filter.indexOf(".");
  const op = filter.slice(0, dot);
  const operand = filter.slice(dot + 1);
  if (op === "eq") return String(value) === operand;
  if (op === "gte") {
    // Times compare as instants, as the backend's timestamptz does.
    const a = Date.parse(String(value));
    const b = Date.parse(operand);
    if (Number.isNaN(a) || Number.isNaN(b)) throw new Error(`fake backend: cannot compare ${value} with ${operand}`);
    return a >= b;
  }
  throw new Error(`fake backend: unsupported operator ${op}`);
}

export function createFakeBackend(tables: BackendTables): FakeBackend {
  const requests: RecordedRequest[] = [];
  const failures = new Map<string, Failure>();
  let gate: Promise<void> | null = null;

  const answer = (table: string, params: URLSearchParams): BackendRow[] => {
    const rows = (tables as unknown as Record<string, BackendRow[]>)[table];
    if (!rows) throw new Error(`fake backend: unknown table ${table}`);
    const select = params.get("select") ?? "*";
    const items = splitTop(select);
    const embedded = new Map<string, string[]>();
    const columns: string[] = [];
    for (const item of items) {
      const m = /^(\w+)!inner\(([^)]*)\)$/.exec(item);
      if (m) embedded.set(m[1]!, m[2]!.split(",").map((c) => c.trim()));
      else columns.push(item);
    }
    const out: BackendRow[] = [];
    for (const row of rows) {
      const shaped: BackendRow = {};
      for (const c of columns) shaped[c] = c === "*" ? undefined : row[c];
      if (columns.includes("*")) Object.assign(shaped, row);
      let keep = true;
      for (const [name, cols] of embedded) {
        const via = EMBEDDINGS[table]?.[name];
        if (!via) throw new Error(`fake backend: no embedding ${name} on ${table}`);
        const target = (tables as unknown as Record<string, BackendRow[]>)[name]!.find((r) => r["id"] === row[via]);
        if (!target) {
          keep = false;
          break;
        }
        const obj: BackendRow = {};
        for (const c of cols) obj[c] = target[c];
        shaped[name] = obj;
      }
      if (!keep) continue;
      for (const [key, filter] of params) {
        if (key === "select") continue;
        const [head, tail] = key.includes(".") ? key.split(".", 2) : [key, undefined];
        const value = tail === undefined ? row[head!] : (shaped[head!] as BackendRow | undefined)?.[tail];
        if (!matches(value, filter)) keep = false;
      }
      if (keep) out.push(shaped);
    }
    return out;
  };

  const fetchImpl = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const m = /^\/rest\/v1\/(\w+)$/.exec(url.pathname);
    if (!m) throw new Error(`fake backend: unexpected request ${url.pathname}`);
    const table = m[1]!;
    requests.push({ table, params: url.searchParams, method: init?.method ?? "GET" });
    // A failure is decided when the request arrives, a held answer or not.
    const failure = failures.get(table);
    if (gate) await gate;
    if (failure?.kind === "transport") throw failure.error;
    if (failure?.kind === "status") {
      return new Response(JSON.stringify(failure.body), {
        status: failure.status,
        headers: { "Content-Type": "application/json" },
      });
    }
    // Rows are copied at answer time, as a real response is a snapshot.
    const body = JSON.stringify(answer(table, url.searchParams));
    return new Response(body, { status: 200, headers: { "Content-Type": "application/json; charset=utf-8" } });
  };

  const client = createClient("http://127.0.0.1:54321", "test-anon-key", {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: fetchImpl as typeof fetch },
  });

  return {
    tables,
    client,
    requests,
    fail(table, failure) {
      failures.set(table, failure);
      return () => failures.delete(table);
    },
    hold() {
      let release!: () => void;
      gate = new Promise<void>((resolve) => (release = resolve));
      return () => {
        gate = null;
        release();
      };
    },
  };
}
