// The organisation the user works in, as chosen on the organisation screen.
// It survives sign-out on purpose: the next sign-in starts from it. Every
// reader and writer goes through here, so the key is spelled once.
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

/** Makes `orgId` the selected organisation. */
export function setSelectedOrgId(orgId: string): void {
  localStorage.setItem(ORG_ID_KEY, orgId);
}
