import { useLayoutEffect, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { BrowserRouter, useNavigate, useRoutes } from "react-router";
import type { NavigateFunction } from "react-router";
import "../common/styles";
import { useAuthStore } from "../data/authStore";
import { storedSessionNow } from "../data/sessionPlace";
import { ScreenErrorBoundary } from "./ScreenErrorBoundary";
import "./shell.css";
import { routes } from "./routes";

let current: NavigateFunction | null = null;

/** Navigation in the running application, once it has mounted (for test hooks). */
export function appNavigate(): NavigateFunction | null {
  return current;
}

/**
 * Where the start opens. The signed-in root sends a member without a stored
 * session to sign in; when the index page's early read has already told
 * that there is none, the start opens there, so the sign-in screen is the
 * first render rather than a redirect after it.
 */
export function startPath(path: string, stored: Session | null | undefined): string {
  return path === "/" && stored === null ? "/login" : path;
}

function prepareStart(): void {
  // The host opens the window on its index page; the application starts at
  // "/" (the signed-in root), without a history entry for the page's name.
  const { pathname, search, hash } = window.location;
  const requested = pathname === "/index.html" ? "/" : pathname;
  const stored = requested === "/" ? storedSessionNow() : undefined;
  const path = startPath(requested, stored);
  if (path !== pathname) window.history.replaceState(window.history.state, "", path + search + hash);
  if (stored === null) useAuthStore.getState().setSession(null);
}

/** The screen for the current address. */
export function AppRoutes() {
  const navigate = useNavigate();
  useLayoutEffect(() => {
    current = navigate;
  }, [navigate]);
  return useRoutes(routes);
}

export function App() {
  useState(prepareStart);
  return (
    // The router of addresses alone: the screens read their data from the
    // local copy themselves, so the router's loaders, actions and fetchers
    // (more than half of its code) never ship. Navigations apply at once,
    // not in a transition: the start's way to sign-in is rendered before
    // the first paint, not behind it with the splash still up.
    <BrowserRouter useTransitions={false}>
      <ScreenErrorBoundary>
        <AppRoutes />
      </ScreenErrorBoundary>
    </BrowserRouter>
  );
}
