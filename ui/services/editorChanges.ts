// How the service editor sends a change to a service's arrangement (remove a
// song, rename or delete a section, move a song or a section): nothing at all
// while offline; otherwise the call, its console line, and, when the call
// table says so, the organisation's sync followed by the editor's reload.
// Refusals show nothing: the reload (or its absence) leaves the screen as the
// backend has it.
import { isOnline } from "../data/online";
import { logOutcome, outcomeOf } from "../data/outcomes";
import type { CallKey } from "../data/outcomes";
import type { Pair } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { syncAfterChange } from "./serviceChanges";

/**
 * Syncs the selected organisation, when one is selected. A failed sync is
 * logged and answered as false; the caller reloads from the cache either way.
 */
export async function syncSelectedOrg(who = "PlaylistDetail"): Promise<boolean> {
  return (await syncAfterChange(selectedOrgId(), who)) === null;
}

/**
 * Sends one change. Answers whether the backend made it; `reload` runs after
 * the sync whenever the call's outcome asks for one (on success, and for the
 * moves also after a refusal).
 */
export async function sendEditorChange(
  call: CallKey,
  send: () => Promise<Pair<unknown>>,
  reload: () => Promise<void>,
): Promise<boolean> {
  if (!isOnline()) return false;
  const outcome = outcomeOf(call, await send());
  logOutcome(outcome);
  if (outcome.steps.includes("sync")) await syncSelectedOrg();
  if (outcome.steps.includes("reload")) await reload();
  return outcome.succeeded;
}
