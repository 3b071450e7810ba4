// The signed-in root's start: learn whether a session is stored (the splash
// stays while the secret store answers), renew it when its token is due
// without letting an unreachable auth service send the member to sign in,
// then bring the organisation's local copy up to date in the background.
import type { Session } from "@supabase/supabase-js";
import type { Renewal } from "../data/session";
import { isDiskFull } from "../host/diskSpace";

/**
 * How long the renewal of a token that is due waits for the auth service
 * before it goes on with the stored session (the client keeps trying). A
 * start without a local copy waits that long before its first screen.
 */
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

/**
 * What the member is told of a failed sync, when it is something they can
 * act on: a full disk (the run's writes were rolled back whole, the local
 * copy is as it was). Other failures (offline, a refusal) stay in the log:
 * the next sync catches up by itself.
 */
export function syncFailureNotice(err: unknown): { title: string; body: string } | null {
  const message = err instanceof Error ? err.message : String(err);
  if (!isDiskFull(message)) return null;
  return {
    title: "Sem espaço no disco",
    body: "A cópia local da igreja não foi atualizada. Libere espaço e ela se completa na próxima sincronização.",
  };
}

export interface SyncSteps {
  selectedOrgId: () => string | null;
  syncOrg: (orgId: string) => Promise<void>;
  cleanupOrphans: () => Promise<void>;
  /** Told of each failed run, for a failure the member can act on (a full disk). */
  failed?: (err: unknown) => void;
}

/**
 * The start's sync of the selected organisation. It runs at once on a usable
 * session, or waits (`defer`) while the token could not be renewed. A sync
 * that failed or waited runs again on `retry` (the session was renewed, the
 * network came back); a retry while one runs takes effect if that one fails.
 * After the first success nothing more runs.
 */
export interface StartSync {
  start: () => void;
  defer: () => void;
  retry: () => void;
}

export function createStartSync(steps: SyncSteps, alive: () => boolean): StartSync {
  let state: "idle" | "waiting" | "running" | "failed" | "done" = "idle";
  let again = false;
  const run = () => {
    const orgId = steps.selectedOrgId();
    if (!orgId) {
      state = "done";
      return;
    }
    state = "running";
    again = false;
    steps.syncOrg(orgId).then(
      () => {
        state = "done";
        if (alive()) void steps.cleanupOrphans();
      },
      (err: unknown) => {
        console.warn("[boot] sync inicial falhou (offline?):", err);
        state = "failed";
        steps.failed?.(err);
        if (again && alive()) run();
      },
    );
  };
  return {
    start: () => {
      if (state === "idle") run();
    },
    defer: () => {
      if (state !== "idle") return;
      state = "waiting";
      // Renewed between the start's look and now.
      if (again) run();
    },
    retry: () => {
      if (!alive()) return;
      if (state === "waiting" || state === "failed") run();
      else if (state === "idle" || state === "running") again = true;
    },
  };
}

export interface BootSteps {
  /**
   * The stored session when it is known without waiting, null for none;
   * undefined when `readStoredSession` must be waited for.
   */
  storedSessionNow?: () => Session | null | undefined;
  /** The session kept in the secret store, or null. */
  readStoredSession: () => Promise<Session | null>;
  /** How long the secret store may take before it reports a failure itself. */
  storeDeadlineMs: number;
  /** True when the token must be renewed before use. */
  needsRenewal: (session: Session) => boolean;
  /**
   * True when there is a local copy to open on (an organisation chosen on
   * this computer): then a due token is renewed behind the frame.
   */
  hasLocalCopy?: () => boolean;
  /** Renews the stored session; settles within its own short wait. */
  renew: () => Promise<Renewal>;
  setSession: (session: Session | null) => void;
  goToSignIn: () => void;
  sync: StartSync;
}

/**
 * Runs the boot once. `alive` says whether the caller is still mounted; a
 * step that settles after it has gone changes nothing.
 */
export async function runBoot(steps: BootSteps, alive: () => boolean): Promise<void> {
  // Known already: decided in the caller's own task, so a usable session
  // shows the frame in the same render pass as the start's first one.
  const now = steps.storedSessionNow?.();
  if (now !== undefined) return decide(steps, now, alive);
  const read = await raceSession(steps.readStoredSession, steps.storeDeadlineMs);
  if (!alive()) return;
  if (read.kind === "failed") console.warn("[boot] getSession falhou:", read.error);
  if (read.kind === "timeout") console.warn("[boot] o chaveiro não respondeu a tempo; entre novamente");
  return decide(steps, read.kind === "session" ? read.session : null, alive);
}

async function decide(steps: BootSteps, stored: Session | null, alive: () => boolean): Promise<void> {
  if (!stored) return signedOut(steps);
  if (!steps.needsRenewal(stored)) {
    steps.setSession(stored);
    steps.sync.start();
    return;
  }
  // With a local copy the screens read only it: they need no fresh token, and
  // a silent network would otherwise hold the first screen for the whole
  // wait. The sync waits for the renewal; a refusal still signs out.
  const onLocalCopy = steps.hasLocalCopy?.() === true;
  if (onLocalCopy) {
    steps.setSession(stored);
    steps.sync.defer();
  }
  const renewal = await steps.renew();
  if (!alive()) return;
  if (renewal.kind === "refused") return signedOut(steps);
  if (renewal.kind === "fresh") {
    steps.setSession(renewal.session);
    if (onLocalCopy) steps.sync.retry();
    else steps.sync.start();
    return;
  }
  keptWarning(renewal);
  if (onLocalCopy) return;
  // Signed in on the local copy: the screens read the cache, remote actions
  // wait for the network, and the sync for a renewed token.
  steps.setSession(stored);
  steps.sync.defer();
}

function keptWarning(renewal: Extract<Renewal, { kind: "kept" }>): void {
  console.warn(`[boot] sessão mantida sem renovar (${KEPT_BECAUSE[renewal.reason]}); a sync espera a renovação`);
}

const KEPT_BECAUSE: Record<Extract<Renewal, { kind: "kept" }>["reason"], string> = {
  offline: "sem conexão",
  unreachable: "serviço de autenticação fora de alcance",
  slow: "serviço de autenticação sem resposta em 3 s",
};

function signedOut(steps: BootSteps): void {
  steps.setSession(null);
  steps.goToSignIn();
}
