// The system's secret store, through the host (a keyring, or a file only the
// user can read when no keyring answers). Keys: 1–128 of [A-Za-z0-9._-].
import { invoke, takeArrivedResult } from "./core";

/** The value stored under the key, or null when there is none. */
export function getSecret(key: string): Promise<string | null> {
  return invoke<string | null>("secrets.get", { key });
}

/**
 * `getSecret`'s answer when the index page asked for the key early and the
 * answer is already here; undefined when it must be waited for.
 */
export function arrivedSecret(key: string): { value: string | null } | undefined {
  return takeArrivedResult<string | null>("secrets.get", { key });
}

export async function setSecret(key: string, value: string): Promise<void> {
  await invoke<null>("secrets.set", { key, value });
}

/** Removing a key that holds nothing is no error. */
export async function deleteSecret(key: string): Promise<void> {
  await invoke<null>("secrets.delete", { key });
}

/**
 * The longest a call can take before the host gives up on the keyring: 5 s
 * to reach it (the first call of a run) and 20 s for the call itself.
 */
export const SECRET_STORE_DEADLINE_MS = 25_000;
