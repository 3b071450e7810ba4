// The organisation the user works in, as chosen on the organisation screen.
// It survives sign-out on purpose: the next sign-in starts from it.
export const ORG_ID_KEY = "harmonela_org_id";

export function selectedOrgId(): string | null {
  try {
    const value = localStorage.getItem(ORG_ID_KEY);
    return value ? value : null;
  } catch {
    return null;
  }
}
