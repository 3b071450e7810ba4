// The interface's one backend client. Its requests leave through the host's
// HTTP service, and its persisted session lives in the system's secret store.
//
// Session upkeep is the client's own: it checks the session every 30 s and
// refreshes a token that expires soon, retries a refresh that fails on the
// network, runs one refresh at a time, and drops the stored session when the
// backend refuses the refresh token. What counts as a refusal is narrowed by
// the fetch it is given (./session): only the auth service's verdict on the
// refresh token, never a failure to reach it. In a page it also stops the periodic
// check while the document is hidden and, when it shows again, checks at
// once — so nothing here adds a visibility listener of its own (a second one
// would start a second check).
import { createClient, processLock } from "@supabase/supabase-js";
import type { SupabaseClient, SupportedStorage } from "@supabase/supabase-js";
import { hostFetch } from "../host/http";
import { createSecretStorage } from "./secretStorage";
import type { SecretStorage } from "./secretStorage";
import { sessionKeepingFetch } from "./session";
import { sessionPlace } from "./sessionPlace";
import type { RefreshAnswer } from "./session";

import { SESSION_KEY } from "./sessionKey";

export { SESSION_KEY };

export interface BackendSettings {
  SUPABASE_URL?: string;
  SUPABASE_ANON_KEY?: string;
}

/** A session storage that may also tell a value without waiting. */
export type SessionStorage = SupportedStorage & Partial<Pick<SecretStorage, "peek">>;

export interface BackendClientOptions {
  fetch?: typeof fetch;
  storage?: SessionStorage;
  storageKey?: string;
}

export interface BackendClient {
  client: SupabaseClient;
  storage: SessionStorage;
  storageKey: string;
  /** Told of every refresh attempt's outcome; returns the unsubscribe. */
  onRefreshAnswer: (listener: (answer: RefreshAnswer) => void) => () => void;
}

function required(settings: BackendSettings, name: keyof BackendSettings): string {
  const value = settings[name];
  if (value === undefined || value === "") throw new Error(`Missing required env var: ${name}`);
  return value;
}

export function createBackendClient(
  settings: BackendSettings,
  options: BackendClientOptions = {},
): BackendClient {
  const url = required(settings, "SUPABASE_URL");
  const anonKey = required(settings, "SUPABASE_ANON_KEY");
  const storage = options.storage ?? createSecretStorage();
  const storageKey = options.storageKey ?? SESSION_KEY;
  const listeners = new Set<(answer: RefreshAnswer) => void>();
  const fetch = sessionKeepingFetch(options.fetch ?? hostFetch, {
    anonKey,
    storage,
    storageKey,
    onRefreshAnswer: (answer) => {
      for (const listener of [...listeners]) listener(answer);
    },
  });
  const client = createClient(url, anonKey, {
    global: { fetch },
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      storage,
      storageKey,
      // Sign-in is by e-mail and password only; a session is never taken
      // from the page address.
      detectSessionInUrl: false,
      // One window: a lock inside the page serialises session reads,
      // refreshes and sign-out without the browser-wide lock manager.
      lock: processLock,
    },
  });
  const onRefreshAnswer = (listener: (answer: RefreshAnswer) => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  };
  return { client, storage, storageKey, onRefreshAnswer };
}

function buildSettings(): BackendSettings {
  return {
    SUPABASE_URL: typeof __HARMONELA_SUPABASE_URL__ === "string" ? __HARMONELA_SUPABASE_URL__ : undefined,
    SUPABASE_ANON_KEY:
      typeof __HARMONELA_SUPABASE_ANON_KEY__ === "string" ? __HARMONELA_SUPABASE_ANON_KEY__ : undefined,
  };
}

/**
 * The process-wide backend (client, session storage and its key). Its
 * session lives where the start already read it (./sessionPlace); reach it
 * through `processBackend` there, which fetches this module on first use.
 */
export const backend: BackendClient = createBackendClient(buildSettings(), sessionPlace);

/** The process-wide backend client. */
export const supabase: SupabaseClient = backend.client;
