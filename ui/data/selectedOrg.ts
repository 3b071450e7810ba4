// The organisation the user works in, as chosen on the organisation screen.
// It survives sign-out on purpose: the next sign-in starts from it. Every
// reader and writer goes through here, so the key is spelled once.
import { useSyncExternalStore } from "react";

export const ORG_ID_KEY = "harmonela_org_id";

/** The selected organisation's id, or null when none is selected (or storage is unreadable). */
export function selectedOrgId(): string | null {
  try {
    const value = localStorage.getItem(ORG_ID_KEY);
    return value ? value : null;
  } catch {
    return null;
  }
}

const changeListeners = new Set<(orgId: string) => void>();

/** Makes `orgId` the selected organisation; a different one is told to the listeners. */
export function setSelectedOrgId(orgId: string): void {
  const before = selectedOrgId();
  localStorage.setItem(ORG_ID_KEY, orgId);
  if (before === orgId) return;
  for (const listener of [...changeListeners]) listener(orgId);
}

/** Tells `listener` of every change of the selected organisation; answers the unsubscribe. */
export function subscribeSelectedOrg(listener: (orgId: string) => void): () => void {
  changeListeners.add(listener);
  return () => void changeListeners.delete(listener);
}

/** The selected organisation's id, drawing again when another is chosen. */
export function useSelectedOrgId(): string | null {
  return useSyncExternalStore(subscribeSelectedOrg, selectedOrgId);
}
