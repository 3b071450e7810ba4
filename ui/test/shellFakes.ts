// Test stand-ins for the modules the shell reaches out to: the backend
// client (session, auth notifications, the organisation read) and the
// local cache. Test files install them with vi.mock and steer them here.
import type { Session } from "@supabase/supabase-js";
import { vi } from "vitest";

type AuthListener = (event: string, session: Session | null) => void;

export const SESSION = {
  access_token: "access-1",
  refresh_token: "refresh-1",
  expires_at: 4_102_444_800,
  user: { id: "0c000000-0000-4000-8000-000000000001", email: "ana@example.com" },
} as unknown as Session;

export function createFakeClient() {
  const listeners = new Set<AuthListener>();
  // The session in the secret store, as the boot reads it.
  const storedSession = vi.fn(async (): Promise<Session | null> => null);
  // The same, when the start knows it without waiting (undefined: it does not).
  const storedSessionNow = vi.fn((): Session | null | undefined => undefined);
  const orgNames = new Map<string, string>();
  const auth = {
    getSession: vi.fn(async (): Promise<{ data: { session: Session | null }; error: Error | null }> => ({
      data: { session: null },
      error: null,
    })),
    onAuthStateChange: vi.fn((cb: AuthListener) => {
      listeners.add(cb);
      return { data: { subscription: { unsubscribe: () => void listeners.delete(cb) } } };
    }),
    // Like the real client: a successful sign-out empties the store and
    // tells every subscriber.
    signOut: vi.fn(async () => {
      storedSession.mockResolvedValue(null);
      for (const l of [...listeners]) l("SIGNED_OUT", null);
      return { error: null };
    }),
  };
  const orgReads: string[] = [];
  const client = {
    auth,
    from: vi.fn((table: string) => ({
      select: () => ({
        eq: (_column: string, id: string) => ({
          single: async () => {
            orgReads.push(`${table}:${id}`);
            const name = orgNames.get(id);
            return name === undefined
              ? { data: null, error: { code: "PGRST116", message: "no rows" } }
              : { data: { name }, error: null };
          },
        }),
      }),
    })),
  };
  return {
    client,
    listeners,
    orgNames,
    orgReads,
    storedSession,
    storedSessionNow,
    notify(session: Session | null, event = session ? "SIGNED_IN" : "SIGNED_OUT") {
      for (const l of [...listeners]) l(event, session);
    },
    /** The module shape of ../data/sessionPlace. */
    sessionPlaceModule() {
      const backend = { client, storage: {}, storageKey: "harmonela-session" };
      return {
        sessionPlace: { storage: backend.storage, storageKey: backend.storageKey },
        storedSession,
        storedSessionNow,
        renewalSource: () => ({
          getSession: auth.getSession,
          onRefreshAnswer: () => () => {},
          readStored: storedSession,
        }),
        discardStoredSession: vi.fn(async () => {}),
        processBackend: vi.fn(async () => backend),
      };
    },
  };
}

export type FakeClient = ReturnType<typeof createFakeClient>;

/** A local cache whose `playlists` rows the test sets. */
export function createFakeDb() {
  const state = { playlists: [] as Record<string, unknown>[], fail: null as Error | null };
  const select = vi.fn(async (query: string, values: unknown[] = []) => {
    if (state.fail) throw state.fail;
    if (query.startsWith("SELECT * FROM playlists")) return state.playlists.filter((p) => p.org_id === values[0]);
    return [];
  });
  return { state, select, getDb: vi.fn(async () => ({ select, execute: vi.fn(), executeBatch: vi.fn() })) };
}

// One of each per test file (each file has its own module registry), shared
// by the mocked modules and the test that steers them:
//   vi.mock("../data/sessionPlace", () => import("./shellFakes").then((f) => f.sessionPlaceModule()));
export const fakeClient = createFakeClient();
export const fakeDb = createFakeDb();

export function sessionPlaceModule() {
  return fakeClient.sessionPlaceModule();
}

export function dbModule() {
  // The cache is never made anew here, nor written through a handle.
  return { getDb: fakeDb.getDb, subscribeCacheRebuilt: () => () => {}, cacheRebuiltThisRun: () => false, cacheChanges: () => 0 };
}
