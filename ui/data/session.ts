// Keeping a member signed in on the local copy while the auth service cannot
// be reached.
//
// The client drops the stored session whenever a refresh fails with anything
// it does not count as a network failure: a 500, a 429, a proxy's error page
// or an answer without a session all sign the member out, and so would a
// Sunday morning without Wi-Fi once the token has expired. Here the refresh
// answers are sorted before the client sees them: only a refusal by the auth
// service itself (it no longer accepts the refresh token) reaches it as a
// refusal; everything else reaches it as a failed connection, which it keeps
// the session for and tries again on its own schedule.
import { isAuthRetryableFetchError } from "@supabase/supabase-js";
import type { Session, SupportedStorage } from "@supabase/supabase-js";

/** The client renews a token with less than this left (its own margin). */
export const EXPIRY_MARGIN_MS = 90_000;

/**
 * What one refresh attempt came to: a new session, a refusal of the refresh
 * token by the auth service, or no usable answer (no connection, time-out,
 * overload, server error, something other than the auth service answering).
 */
export type RefreshAnswer = "refreshed" | "refused" | "unreachable";

/** Why a data request was held back; the caller's error carries it. */
export const UNRENEWED_SESSION = "sessão não renovada: o serviço de autenticação não respondeu";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The auth service names every refusal with a code ("refresh_token_not_found",
// "refresh_token_already_used", "session_expired" … or, in its older form,
// "invalid_grant"). A bare message (an API gateway's "Invalid API key") or a
// page is not a verdict on the refresh token.
function isAuthRefusal(body: unknown): boolean {
  if (!isRecord(body)) return false;
  return ["error_code", "code", "error"].some((name) => typeof body[name] === "string" && body[name] !== "");
}

function carriesSession(body: unknown): boolean {
  return isRecord(body) && typeof body.access_token === "string" && typeof body.refresh_token === "string";
}

/**
 * Sorts the answer to a refresh request: `status` null when no answer came,
 * `body` the parsed JSON (undefined when it was not JSON).
 */
export function classifyRefreshAnswer(status: number | null, body: unknown): RefreshAnswer {
  if (status === null) return "unreachable";
  if (status >= 200 && status < 300) return carriesSession(body) ? "refreshed" : "unreachable";
  if (status === 408 || status === 429) return "unreachable";
  if (status >= 400 && status < 500) return isAuthRefusal(body) ? "refused" : "unreachable";
  return "unreachable";
}

function requestUrl(input: RequestInfo | URL): URL | null {
  const text = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function isRefreshGrant(url: URL): boolean {
  return url.pathname.endsWith("/auth/v1/token") && url.searchParams.get("grant_type") === "refresh_token";
}

function bearerOf(input: RequestInfo | URL, init: RequestInit | undefined): string | null {
  const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
  const value = headers.get("Authorization");
  return value?.startsWith("Bearer ") ? value.slice("Bearer ".length) : null;
}

export interface SessionFetchOptions {
  anonKey: string;
  storage: SupportedStorage;
  storageKey: string;
  /** Told of every refresh attempt's outcome. */
  onRefreshAnswer: (answer: RefreshAnswer) => void;
}

async function refreshThrough(
  base: typeof fetch,
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  tell: (answer: RefreshAnswer) => void,
): Promise<Response> {
  let response: Response;
  let text: string;
  try {
    response = await base(input, init);
    text = await response.text();
  } catch (err) {
    tell("unreachable");
    throw err;
  }
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  const answer = classifyRefreshAnswer(response.status, body);
  tell(answer);
  // Thrown, the client takes it for a failed connection: it keeps the
  // session and tries again later.
  if (answer === "unreachable") throw new Error(`serviço de autenticação fora de alcance (HTTP ${response.status})`);
  return new Response(text, { status: response.status, statusText: response.statusText, headers: response.headers });
}

/**
 * The client's fetch: refresh answers sorted as above, and table or function
 * requests held back while a session is stored but its token could not be
 * renewed. The client sends those with the publishable key in place of the
 * member's token, and the backend would answer them as for a stranger (no
 * rows): a sync would take that for an empty church.
 */
export function sessionKeepingFetch(base: typeof fetch, options: SessionFetchOptions): typeof fetch {
  return async (input, init) => {
    const url = requestUrl(input);
    if (url && isRefreshGrant(url)) return refreshThrough(base, input, init, options.onRefreshAnswer);
    if (
      url?.pathname.includes("/rest/v1/") &&
      bearerOf(input, init) === options.anonKey &&
      (await options.storage.getItem(options.storageKey)) !== null
    ) {
      throw new Error(UNRENEWED_SESSION);
    }
    return base(input, init);
  };
}

/** The session kept in the store, when it is whole enough to sign in on. */
export async function readStoredSession(storage: SupportedStorage, storageKey: string): Promise<Session | null> {
  return parseStoredSession(await storage.getItem(storageKey));
}

/** The stored text of a session, when it is whole enough to sign in on. */
export function parseStoredSession(text: string | null): Session | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value)) return null;
  const { access_token, refresh_token, expires_at, user } = value;
  if (typeof access_token !== "string" || typeof refresh_token !== "string") return null;
  if (typeof expires_at !== "number" || !isRecord(user) || typeof user.id !== "string") return null;
  return value as unknown as Session;
}

/** True when the client would renew the token before using it. */
export function needsRenewal(session: Session, now: number = Date.now()): boolean {
  return session.expires_at === undefined || session.expires_at * 1000 - now < EXPIRY_MARGIN_MS;
}

export type Renewal =
  | { kind: "fresh"; session: Session }
  | { kind: "refused" }
  | { kind: "kept"; reason: "offline" | "unreachable" | "slow" };

export interface RenewalSource {
  /** The client's session, renewed first when due (its getSession). */
  getSession: () => Promise<{ data: { session: Session | null }; error: unknown }>;
  /** Subscribes to refresh outcomes; returns the unsubscribe. */
  onRefreshAnswer: (listener: (answer: RefreshAnswer) => void) => () => void;
  /** The stored session (it is gone once the auth service refused it). */
  readStored: () => Promise<Session | null>;
}

/**
 * Asks for a renewed session, without waiting longer than it takes to learn
 * that the auth service is out of reach (the first failed attempt; the
 * client keeps trying on its own) or `waitMs`. Offline it does not wait at
 * all. A refusal is reported only once the stored session is gone.
 */
export function renewStoredSession(source: RenewalSource, online: boolean, waitMs: number): Promise<Renewal> {
  if (!online) return Promise.resolve({ kind: "kept", reason: "offline" });
  return new Promise((resolve) => {
    let settled = false;
    const settle = (renewal: Renewal) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      stop();
      resolve(renewal);
    };
    const timer = setTimeout(() => settle({ kind: "kept", reason: "slow" }), waitMs);
    const stop = source.onRefreshAnswer((answer) => {
      if (answer === "unreachable") settle({ kind: "kept", reason: "unreachable" });
    });
    source.getSession().then(
      async ({ data, error }) => {
        if (data.session) return settle({ kind: "fresh", session: data.session });
        if (isAuthRetryableFetchError(error)) return settle({ kind: "kept", reason: "unreachable" });
        // No session and no network failure: refused, unless the store
        // still holds it (a store that failed to answer the client).
        const stored = await source.readStored();
        settle(stored ? { kind: "kept", reason: "unreachable" } : { kind: "refused" });
      },
      () => settle({ kind: "kept", reason: "unreachable" }),
    );
  });
}
