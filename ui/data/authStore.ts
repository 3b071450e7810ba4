// Who is signed in, for every screen. The shell feeds it from the client's
// auth-change notifications; sign-in and sign-up feed it directly.
import { create } from "zustand";
import type { Session, User } from "@supabase/supabase-js";
import type { BackendClient } from "./client";
import { discardStoredSession, processBackend } from "./sessionPlace";

export interface AuthStore {
  user: User | null;
  session: Session | null;
  /** True until the first answer about the stored session has been applied. */
  loading: boolean;
  setSession: (session: Session | null) => void;
  /** Ends the session; resolves once the client is done, whatever the outcome. */
  signOut: () => Promise<void>;
}

/** `backend` gives the client the sign-out goes through (fetched when first asked). */
export function createAuthStore(backend: () => Promise<BackendClient>) {
  return create<AuthStore>()((set) => ({
    user: null,
    session: null,
    loading: true,
    setSession: (session) => set({ session, user: session?.user ?? null, loading: false }),
    signOut: async () => {
      let target: BackendClient | undefined;
      try {
        target = await backend();
        // Global scope: every session of this user ends; the client itself
        // counts 401, 403 and 404 as success.
        const { error } = await target.client.auth.signOut();
        // Otherwise (offline, server error) the stored session would survive
        // and no notification would come: the frame would stay empty and the
        // next start would sign the user in again. Forget it here instead;
        // the null notification takes the shell to the sign-in screen.
        if (error) await forget(target, error);
      } catch (err) {
        if (target) await forget(target, err);
        else console.error("[auth] falha ao encerrar a sessão:", err);
      } finally {
        set({ user: null, session: null, loading: false });
      }
    },
  }));
}

async function forget(target: BackendClient, reason: unknown): Promise<void> {
  console.warn("[auth] signOut falhou; sessão descartada neste computador:", reason);
  try {
    await discardStoredSession(target);
  } catch (err) {
    console.error("[auth] falha ao descartar a sessão:", err);
  }
}

/** The process-wide session store. */
export const useAuthStore = createAuthStore(processBackend);
