// A stand-in for the backend's authentication service and for the host's
// secret store, for tests of the backend client and the session store. The
// auth service answers through a fetch that records every request with the
// (possibly fake) clock's time; its refresh and logout answers can be
// replaced per test.
import { HostError } from "../host/core";

export interface AuthRequest {
  method: string;
  /** Path and query below the backend's base address ("/auth/v1/logout?scope=global"). */
  path: string;
  headers: Headers;
  body: Record<string, unknown> | null;
  /** Date.now() when the request was made. */
  at: number;
}

type Answer = (request: AuthRequest) => Response | Promise<Response>;

export interface FakeAuth {
  fetch: typeof fetch;
  requests: AuthRequest[];
  /** Requests whose path starts with the given one. */
  to(path: string): AuthRequest[];
  /** Answer of POST /auth/v1/token?grant_type=refresh_token (default: a new session, 1 h). */
  refresh: Answer;
  /** Answer of POST /auth/v1/logout (default: 204). */
  logout: Answer;
}

/** The build-time settings the tests build clients with. */
export const SETTINGS = { SUPABASE_URL: "http://127.0.0.1:54321", SUPABASE_ANON_KEY: "test-anon-key" };

export const USER = {
  id: "0c000000-0000-4000-8000-000000000001",
  aud: "authenticated",
  role: "authenticated",
  email: "ana@example.com",
  user_metadata: { name: "Ana" },
  app_metadata: {},
  created_at: "2026-01-01T00:00:00Z",
};

let issued = 0;

/** A session as the auth service issues it, its access token valid for `seconds`. */
export function issueSession(seconds: number) {
  issued += 1;
  return {
    access_token: `access-${issued}`,
    refresh_token: `refresh-${issued}`,
    token_type: "bearer",
    expires_in: seconds,
    expires_at: Math.floor(Date.now() / 1000) + seconds,
    user: USER,
  };
}

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** The auth service's refusal of a refresh token it no longer knows. */
export const refusedRefresh = () =>
  json(400, { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" });

export function createFakeAuth(base = "http://127.0.0.1:54321"): FakeAuth {
  const requests: AuthRequest[] = [];
  const auth: FakeAuth = {
    requests,
    to: (path) => requests.filter((r) => r.path.startsWith(path)),
    refresh: () => json(200, issueSession(3600)),
    logout: () => new Response(null, { status: 204 }),
    fetch: async (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      const text = typeof init?.body === "string" ? init.body : null;
      const request: AuthRequest = {
        method: init?.method ?? "GET",
        path: url.startsWith(base) ? url.slice(base.length) : url,
        headers: new Headers(init?.headers),
        body: text ? (JSON.parse(text) as Record<string, unknown>) : null,
        at: Date.now(),
      };
      requests.push(request);
      if (request.path.startsWith("/auth/v1/token?grant_type=refresh_token")) return auth.refresh(request);
      if (request.path.startsWith("/auth/v1/token?grant_type=password")) return json(200, issueSession(3600));
      if (request.path.startsWith("/auth/v1/logout")) return auth.logout(request);
      if (request.path.startsWith("/rest/v1/")) return json(200, []);
      return json(404, { msg: "not found" });
    },
  };
  return auth;
}

export interface FakeSecrets {
  items: Map<string, string>;
  calls: { cmd: string; key: string }[];
  /** Makes the next calls of that command fail until lifted. */
  fail(cmd: "secrets.get" | "secrets.set" | "secrets.delete"): () => void;
  /** Drop-in implementation for the mocked `invoke`. */
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
}

export function createFakeSecrets(): FakeSecrets {
  const items = new Map<string, string>();
  const calls: { cmd: string; key: string }[] = [];
  const failing = new Set<string>();
  return {
    items,
    calls,
    fail(cmd) {
      failing.add(cmd);
      return () => failing.delete(cmd);
    },
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const key = String(args["key"]);
      calls.push({ cmd, key });
      if (failing.has(cmd)) throw new HostError("falha no chaveiro do sistema: locked");
      if (cmd === "secrets.get") return (items.get(key) ?? null) as T;
      if (cmd === "secrets.set") items.set(key, String(args["value"]));
      else if (cmd === "secrets.delete") items.delete(key);
      else throw new HostError(`${cmd} not allowed by the permission set`);
      return null as T;
    },
  };
}
