// A recorded stand-in for the backend's REST reads, served through the fetch
// of a real supabase-js client, so the client builds the requests and reads
// the answers exactly as it does against the backend. It knows the tables the
// sync reads, the `eq.`/`gte.` filters, the two inner embeddings
// (`songs!inner(...)` on song_groups, `playlists!inner(...)` on
// playlist_songs), `order`, pages (`offset`/`limit`, capped at `maxRows` rows
// like the hosted project) with `Content-Range` and the `count=exact`
// preference, and the one function the sync calls, `server_time`, answered
// from the backend's own clock (not the test's `Date`, which tests may move).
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
  /** The table read, or "rpc/<name>" for a function call. */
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
  /** Answers the table's (or function's) requests `ms` later, its rows or value taken then. */
  slow(table: string, ms: number): void;
  /** Most rows one read answers (1,000 unless changed). */
  maxRows: number;
  /** The backend's clock, in the text form it writes times in. */
  now(): string;
  /** Moves the backend's clock by `ms` (the test's clock stays). */
  advance(ms: number): void;
  /**
   * Called with each request as it arrives, before it is answered: a test
   * changes the tables here to change them while a sync is under way.
   */
  onRequest: ((request: RecordedRequest) => void) | null;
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

// The real time, whatever a test does to `Date`.
const realNow = () => performance.timeOrigin + performance.now();

/** A time in the backend's text form: microseconds and an offset. */
function backendText(ms: number): string {
  return new Date(ms).toISOString().replace("Z", "123+00:00");
}

function compareValues(a: unknown, b: unknown): number {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1; // nulls last, as ascending order does
  if (b === null || b === undefined) return -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a) < String(b) ? -1 : 1;
}

export function createFakeBackend(tables: BackendTables): FakeBackend {
  const requests: RecordedRequest[] = [];
  const failures = new Map<string, Failure>();
  let gate: Promise<void> | null = null;
  const delays = new Map<string, number>();
  let skew = 0;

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
    const out: { shaped: BackendRow; row: BackendRow }[] = [];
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
        if (key === "select" || key === "order" || key === "offset" || key === "limit") continue;
        const [head, tail] = key.includes(".") ? key.split(".", 2) : [key, undefined];
        const value = tail === undefined ? row[head!] : (shaped[head!] as BackendRow | undefined)?.[tail];
        if (!matches(value, filter)) keep = false;
      }
      if (keep) out.push({ shaped, row });
    }
    const order = params.get("order");
    if (order) {
      const terms = order.split(",").map((t) => {
        const [column, direction] = t.split(".");
        return { column: column!, sign: direction === "desc" ? -1 : 1 };
      });
      out.sort((x, y) => {
        for (const { column, sign } of terms) {
          const c = compareValues(x.row[column], y.row[column]);
          if (c !== 0) return sign * c;
        }
        return 0;
      });
    }
    return out.map((o) => o.shaped);
  };

  const fetchImpl = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
    const m = /^\/rest\/v1\/((?:rpc\/)?\w+)$/.exec(url.pathname);
    if (!m) throw new Error(`fake backend: unexpected request ${url.pathname}`);
    const table = m[1]!;
    const request = { table, params: url.searchParams, method: init?.method ?? "GET" };
    requests.push(request);
    fake.onRequest?.(request);
    // A failure is decided when the request arrives, a held answer or not.
    const failure = failures.get(table);
    if (gate) await gate;
    const delay = delays.get(table);
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    if (failure?.kind === "transport") throw failure.error;
    if (failure?.kind === "status") {
      return new Response(JSON.stringify(failure.body), {
        status: failure.status,
        headers: { "Content-Type": "application/json" },
      });
    }
    if (table === "rpc/server_time") {
      return new Response(JSON.stringify(fake.now()), { status: 200, headers: { "Content-Type": "application/json" } });
    }
    if (table.startsWith("rpc/")) throw new Error(`fake backend: unknown function ${table}`);
    // Rows are taken at answer time, as a real response is a snapshot.
    const all = answer(table, url.searchParams);
    const offset = Number(url.searchParams.get("offset") ?? 0);
    const asked = url.searchParams.has("limit") ? Number(url.searchParams.get("limit")) : Infinity;
    const page = all.slice(offset, offset + Math.min(asked, fake.maxRows));
    const counted = new Headers(init?.headers).get("Prefer")?.includes("count=exact") ?? false;
    const total = counted ? String(all.length) : "*";
    const range = page.length ? `${offset}-${offset + page.length - 1}/${total}` : `*/${total}`;
    return new Response(JSON.stringify(page), {
      status: counted && page.length < all.length ? 206 : 200,
      headers: { "Content-Type": "application/json; charset=utf-8", "Content-Range": range },
    });
  };

  const client = createClient("http://127.0.0.1:54321", "test-anon-key", {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: fetchImpl as typeof fetch },
  });

  const fake: FakeBackend = {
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
    slow(table, ms) {
      delays.set(table, ms);
    },
    maxRows: 1000,
    now: () => backendText(realNow() + skew),
    advance(ms) {
      skew += ms;
    },
    onRequest: null,
  };
  return fake;
}
