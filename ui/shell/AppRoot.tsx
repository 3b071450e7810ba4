import { useEffect, useRef } from "react";
import { useNavigate } from "react-router";
import type { Session } from "@supabase/supabase-js";
import { supabase } from "../data/client";
import { useAuthStore } from "../data/authStore";
import { syncOrg } from "../data/sync";
import { runBoot } from "./boot";
import { cleanupOrphans } from "./cleanup";
import { Frame } from "./Frame";
import { selectedOrgId } from "../data/selectedOrg";
import { announceReady } from "./ready";

async function storedSession(): Promise<Session | null> {
  const { data, error } = await supabase.auth.getSession();
  // An answer that carries an error (a refresh that failed first) counts as
  // a failed request: logged, and the user signs in again.
  if (error) throw error;
  return data.session;
}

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

  useEffect(() => {
    let alive = true;
    const goToSignIn = () => {
      void navigateRef.current("/login", { replace: true });
    };
    const {
      data: { subscription },
    } = supabase.auth.onAuthStateChange((_event, session) => {
      useAuthStore.getState().setSession(session);
      if (!session) goToSignIn();
    });
    void runBoot(
      {
        getSession: storedSession,
        setSession: (session) => useAuthStore.getState().setSession(session),
        goToSignIn,
        selectedOrgId,
        syncOrg: (orgId) => syncOrg(orgId),
        cleanupOrphans,
      },
      () => alive,
    );
    return () => {
      alive = false;
      subscription.unsubscribe();
    };
  }, []);

  useEffect(() => {
    if (!loading) announceReady();
  }, [loading]);

  if (loading || !user) return null;
  return <Frame />;
}
