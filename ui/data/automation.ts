// Hooks for the end-to-end tests, loaded only by the test build: they let a
// WebDriver session drive the real client, sync engine and cache of the
// running application without going through screens.
import { supabase } from "./client";
import { getDb, getLastSync } from "./db";
import type { Row, SqlValue } from "./db";
import { selectedOrgId, setSelectedOrgId } from "./selectedOrg";
import { syncOrg } from "./sync";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

// The object is shared with the shell's hooks: add keys, never replace it.
const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  supabase,
  syncOrg: (orgId: string) => syncOrg(orgId),
  getLastSync: (orgId: string) => getLastSync(orgId),
  async dbSelect(query: string, values: SqlValue[] = []): Promise<Row[]> {
    return (await getDb()).select(query, values);
  },
  setOrgId: (id: string) => setSelectedOrgId(id),
  getOrgId: () => selectedOrgId(),
  dataReady: true,
});
