// Where this computer keeps the session, and the start's reads of it,
// without the backend client: the start decides on the stored session
// alone, so the client's code (the larger part of the libraries) is a chunk
// of its own that arrives while the first screen is drawn. Everything that
// talks to the backend asks for it through `processBackend` or
// `processClient`, so importing this module creates no client (tests give
// their own) and reads nothing.
import type { Session, SupabaseClient } from "@supabase/supabase-js";
import type { BackendClient, SessionStorage } from "./client";
import { createSecretStorage } from "./secretStorage";
import { parseStoredSession, readStoredSession } from "./session";
import type { RenewalSource } from "./session";
import { SESSION_KEY } from "./sessionKey";

export interface SessionPlace {
  storage: SessionStorage;
  storageKey: string;
}

/** The process-wide session storage; the backend client keeps its session here. */
export const sessionPlace: SessionPlace = { storage: createSecretStorage(), storageKey: SESSION_KEY };

/** The session in the secret store (the client may be refreshing it meanwhile). */
export function storedSession(): Promise<Session | null> {
  return readStoredSession(sessionPlace.storage, sessionPlace.storageKey);
}

/**
 * The stored session when it is known without waiting (the index page's
 * early read has arrived): null for none; undefined when only
 * `storedSession` can tell.
 */
export function storedSessionNow(): Session | null | undefined {
  const text = sessionPlace.storage.peek?.(sessionPlace.storageKey);
  return text === undefined ? undefined : parseStoredSession(text);
}

/**
 * Forgets the stored session on this machine and tells the auth-change
 * subscribers (session null) without asking the backend. With nothing stored
 * the client's local sign-out sends no request, so this works offline.
 */
export async function discardStoredSession(backend: BackendClient): Promise<void> {
  await backend.storage.removeItem(backend.storageKey);
  await backend.client.auth.signOut({ scope: "local" });
}

/** What a renewal of the stored session asks of the client. */
export function renewalSource(backend: BackendClient): RenewalSource {
  return {
    getSession: () => backend.client.auth.getSession(),
    onRefreshAnswer: backend.onRefreshAnswer,
    readStored: () => readStoredSession(backend.storage, backend.storageKey),
  };
}

/** The process-wide backend client, its code fetched on the first call. */
export async function processBackend(): Promise<BackendClient> {
  return (await import("./client")).backend;
}

/** The process-wide backend client's requests, for the calls that need nothing else. */
export async function processClient(): Promise<SupabaseClient> {
  return (await processBackend()).client;
}
