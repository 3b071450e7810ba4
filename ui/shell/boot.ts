// The signed-in root's start: learn whether a session is stored (without
// letting a slow answer hold the window on the splash), then bring the
// organisation's local copy up to date in the background.
import type { Session } from "@supabase/supabase-js";

/** How long the stored-session check may take before the user is sent to sign in. */
export const SESSION_RACE_MS = 3_000;

export type SessionOutcome =
  | { kind: "session"; session: Session | null }
  | { kind: "timeout" }
  | { kind: "failed"; error: unknown };

/**
 * Races the session request against a timer. Whichever settles first
 * decides; the other's later result is ignored.
 */
export function raceSession(request: () => Promise<Session | null>, ms: number = SESSION_RACE_MS): Promise<SessionOutcome> {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (outcome: SessionOutcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(outcome);
    };
    const timer = setTimeout(() => settle({ kind: "timeout" }), ms);
    let pending: Promise<Session | null>;
    try {
      pending = request();
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(
      (session) => settle({ kind: "session", session }),
      (error: unknown) => settle({ kind: "failed", error }),
    );
  });
}

export interface BootSteps {
  getSession: () => Promise<Session | null>;
  setSession: (session: Session | null) => void;
  goToSignIn: () => void;
  selectedOrgId: () => string | null;
  syncOrg: (orgId: string) => Promise<void>;
  cleanupOrphans: () => Promise<void>;
}

/**
 * Runs the boot once. `alive` says whether the caller is still mounted; a
 * race that settles after it has gone changes nothing.
 */
export async function runBoot(steps: BootSteps, alive: () => boolean): Promise<void> {
  const outcome = await raceSession(steps.getSession);
  if (!alive()) return;
  if (outcome.kind === "failed") console.warn("[boot] getSession falhou:", outcome.error);
  const session = outcome.kind === "session" ? outcome.session : null;
  if (!session) {
    // Also when a notification has already delivered a session: a stored
    // session that only arrives after the time-out is not used.
    steps.setSession(null);
    steps.goToSignIn();
    return;
  }
  steps.setSession(session);
  const orgId = steps.selectedOrgId();
  if (!orgId) return;
  // In the background: the first screen reads the local copy as it is.
  void steps.syncOrg(orgId).then(
    () => steps.cleanupOrphans(),
    (err: unknown) => console.warn("[boot] sync inicial falhou (offline?):", err),
  );
}
