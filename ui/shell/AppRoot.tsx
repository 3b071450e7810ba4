import { useLayoutEffect, useRef } from "react";
import { useNavigate } from "react-router";
import { useAuthStore } from "../data/authStore";
import { subscribeCacheRebuilt } from "../data/db";
import { processBackend, renewalSource, storedSession, storedSessionNow } from "../data/sessionPlace";
import { isOnline, useOnlineStore } from "../data/online";
import { selectedOrgId } from "../data/selectedOrg";
import { needsRenewal, renewStoredSession } from "../data/session";
import { syncOrg } from "../data/sync";
import { startLoudnessWork } from "../media/loudness";
import { startWeekDownloads } from "../media/weekDownloads";
import { SECRET_STORE_DEADLINE_MS } from "../host/secrets";
import { SESSION_RACE_MS, createStartSync, runBoot, syncFailureNotice } from "./boot";
import { REBUILT_TOAST_MS, tellCacheRebuilt } from "./cacheRebuilt";
import { cleanupOrphans } from "./cleanup";
import { afterFirstCard } from "./firstCard";
import { Frame } from "./Frame";
import { announceReady, holdSplash, markStart } from "./ready";
import { showToast, toastError } from "../common/toastStore";

// The store's deadline plus the bridge's own way there and back.
const STORE_WAIT_MS = SECRET_STORE_DEADLINE_MS + 1_000;

/**
 * The signed-in root. It decides, each time it is mounted, whether there is
 * a session; shows nothing until there is a user, then the frame.
 */
export function AppRoot() {
  const user = useAuthStore((s) => s.user);
  const loading = useAuthStore((s) => s.loading);
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  // Layout effects, not passive ones: those wait for the next paint, and the
  // boot and the ready signal are on the way to the first screen.
  useLayoutEffect(() => {
    let alive = true;
    const isAlive = () => alive;
    // The application's navigations apply at once (./App): from here, before
    // the page's first paint.
    const goToSignIn = () => {
      void navigateRef.current("/login", { replace: true });
    };
    // With a local copy the frame opens on it before the renewal, and the
    // client's code, the renewal and the sync come after today's card.
    const afterCard = async () => {
      if (selectedOrgId() !== null) await afterFirstCard();
    };
    const startClient = async () => {
      await afterCard();
      return processBackend();
    };
    const sync = createStartSync(
      {
        selectedOrgId,
        syncOrg: async (orgId) => {
          await afterCard();
          return syncOrg(orgId);
        },
        cleanupOrphans,
        failed: (err) => {
          const notice = syncFailureNotice(err);
          if (notice) toastError(notice.title, notice.body);
        },
      },
      isAlive,
    );
    // The client's code arrives after the first screen; the boot below
    // needs only the stored session.
    let subscription: { unsubscribe: () => void } | null = null;
    void startClient().then(({ client }) => {
      if (!alive) return;
      subscription = client.auth.onAuthStateChange((event, session) => {
        if (session) {
          useAuthStore.getState().setSession(session);
          if (event === "TOKEN_REFRESHED") sync.retry();
          return;
        }
        // The client also reports no session when a renewal could not reach
        // the auth service; signed out means the stored session is gone.
        void storedSession().then((kept) => {
          if (kept || !alive) return;
          useAuthStore.getState().setSession(null);
          goToSignIn();
        });
      }).data.subscription;
    });
    // Back on the network: renew a token that is due (a refusal signs out
    // through the notification above) and catch up with a sync that failed.
    const stopWatching = useOnlineStore.subscribe((now, before) => {
      if (!now.online || before.online) return;
      void processBackend().then(({ client }) => client.auth.getSession());
      sync.retry();
    });
    const stopWeek = startWeekDownloads();
    const stopLoudness = startLoudnessWork();
    const stopRebuilt = tellCacheRebuilt({
      subscribe: subscribeCacheRebuilt,
      showToast: (title, body) => void showToast("info", title, body, REBUILT_TOAST_MS),
      // Queued behind a sync under way; offline it waits for the network's return.
      resync: () => {
        const orgId = selectedOrgId();
        if (!orgId) return;
        syncOrg(orgId).catch((err: unknown) => {
          console.warn("[boot] sync da cópia refeita falhou:", err);
          sync.retry();
        });
      },
    });
    holdSplash(STORE_WAIT_MS + SESSION_RACE_MS);
    void runBoot(
      {
        storedSessionNow,
        readStoredSession: storedSession,
        storeDeadlineMs: STORE_WAIT_MS,
        needsRenewal: (session) => needsRenewal(session),
        hasLocalCopy: () => selectedOrgId() !== null,
        renew: async () => renewStoredSession(renewalSource(await startClient()), isOnline(), SESSION_RACE_MS),
        setSession: (session) => {
          markStart("session");
          useAuthStore.getState().setSession(session);
        },
        goToSignIn,
        sync,
      },
      isAlive,
    );
    return () => {
      alive = false;
      subscription?.unsubscribe();
      stopWatching();
      stopWeek();
      stopLoudness();
      stopRebuilt();
    };
  }, []);

  useLayoutEffect(() => {
    if (!loading) announceReady();
  }, [loading]);

  if (loading || !user) return null;
  return <Frame />;
}
