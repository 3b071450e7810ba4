import { useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { createBrowserRouter } from "react-router";
// The provider that can apply a navigation synchronously (the start's redirect
// to sign-in) rather than in a transition the scheduler runs later.
import { RouterProvider } from "react-router/dom";
import "../common/styles";
import { useAuthStore } from "../data/authStore";
import { backend, storedSessionNow } from "../data/client";
import "./shell.css";
import { routes } from "./routes";

type AppRouter = ReturnType<typeof createBrowserRouter>;

let current: AppRouter | null = null;

/** The running router, once the application has mounted (for test hooks). */
export function appRouter(): AppRouter | null {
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

function createAppRouter(): AppRouter {
  // The host opens the window on its index page; the application starts at
  // "/" (the signed-in root), without a history entry for the page's name.
  const { pathname, search, hash } = window.location;
  const requested = pathname === "/index.html" ? "/" : pathname;
  const stored = requested === "/" ? storedSessionNow(backend) : undefined;
  const path = startPath(requested, stored);
  if (path !== pathname) window.history.replaceState(window.history.state, "", path + search + hash);
  if (stored === null) useAuthStore.getState().setSession(null);
  current = createBrowserRouter(routes);
  return current;
}

export function App() {
  const [router] = useState(createAppRouter);
  return <RouterProvider router={router} />;
}
