// The backend client's session storage, kept in the system's secret store
// instead of the web view's local storage: the persisted session holds a
// long-lived refresh token.
//
// The client reads the session before every request, so values are kept in
// memory once read or written; the host is asked again only for a key whose
// read failed. The store failing never stops the client: a session that
// cannot be saved still serves this run, a session that cannot be read
// counts as none (the user signs in again).
import type { SupportedStorage } from "@supabase/supabase-js";
import { arrivedSecret, deleteSecret, getSecret, setSecret } from "../host/secrets";

export interface SecretStorage extends SupportedStorage {
  /**
   * The value when it is known without waiting (read or written before, or
   * the index page's early read has arrived); undefined when only an
   * asynchronous read can tell.
   */
  peek(key: string): string | null | undefined;
}

export function createSecretStorage(): SecretStorage {
  const known = new Map<string, string | null>();
  // Bumped by every write, so that a read answered after a write to the same
  // key does not put the older value back.
  const writes = new Map<string, number>();
  const bump = (key: string) => writes.set(key, (writes.get(key) ?? 0) + 1);
  // Keys whose removal the host did not confirm: asked again next time.
  const unconfirmed = new Set<string>();
  // Reads on their way: the boot and the client ask for the session at the
  // same moment, and a slow keyring should be waited on once.
  const reading = new Map<string, Promise<string | null>>();

  async function read(key: string): Promise<string | null> {
    const before = writes.get(key) ?? 0;
    try {
      const value = await getSecret(key);
      if ((writes.get(key) ?? 0) === before) known.set(key, value);
      return known.has(key) ? (known.get(key) ?? null) : value;
    } catch (err) {
      console.error("[sessão] falha ao ler o chaveiro:", err);
      return known.get(key) ?? null;
    }
  }

  function peek(key: string): string | null | undefined {
    if (known.has(key)) return known.get(key) ?? null;
    const arrived = arrivedSecret(key);
    if (!arrived) return undefined;
    known.set(key, arrived.value);
    return arrived.value;
  }

  return {
    peek,
    async getItem(key) {
      const now = peek(key);
      if (now !== undefined) return now;
      let pending = reading.get(key);
      if (!pending) {
        pending = read(key).finally(() => reading.delete(key));
        reading.set(key, pending);
      }
      const value = await pending;
      // A write that came while the read was on its way wins.
      return known.has(key) ? (known.get(key) ?? null) : value;
    },
    async setItem(key, value) {
      bump(key);
      known.set(key, value);
      unconfirmed.delete(key);
      try {
        await setSecret(key, value);
      } catch (err) {
        console.error("[sessão] falha ao gravar no chaveiro:", err);
      }
    },
    async removeItem(key) {
      // Already known to be absent: the client clears its side keys on every
      // save, no need to ask the host each time.
      if (known.has(key) && known.get(key) === null && !unconfirmed.has(key)) return;
      bump(key);
      known.set(key, null);
      try {
        await deleteSecret(key);
        unconfirmed.delete(key);
      } catch (err) {
        unconfirmed.add(key);
        console.error("[sessão] falha ao apagar do chaveiro:", err);
      }
    },
  };
}
