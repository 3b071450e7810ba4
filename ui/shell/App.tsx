import { useState } from "react";
import { createBrowserRouter } from "react-router";
// The provider that can apply a navigation synchronously (the start's redirect
// to sign-in) rather than in a transition the scheduler runs later.
import { RouterProvider } from "react-router/dom";
import "../common/styles";
import "./shell.css";
import { routes } from "./routes";

type AppRouter = ReturnType<typeof createBrowserRouter>;

let current: AppRouter | null = null;

/** The running router, once the application has mounted (for test hooks). */
export function appRouter(): AppRouter | null {
  return current;
}

function createAppRouter(): AppRouter {
  // The host opens the window on its index page; the application starts at
  // "/" (the signed-in root), without a history entry for the page's name.
  if (window.location.pathname === "/index.html") {
    window.history.replaceState(window.history.state, "", "/" + window.location.search + window.location.hash);
  }
  current = createBrowserRouter(routes);
  return current;
}

export function App() {
  const [router] = useState(createAppRouter);
  return <RouterProvider router={router} />;
}
