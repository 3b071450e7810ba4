import { Suspense, useLayoutEffect } from "react";
import type { ComponentType } from "react";
import { Navigate } from "react-router";
import type { RouteObject } from "react-router";
import { Login } from "../account";
import { Library } from "../library";
import { AppRoot } from "./AppRoot";
import { later } from "./lazyScreen";
import { ManagePlaceholder, NotFound } from "./Placeholder";
import { announceReady } from "./ready";

const playlists = later(() => import("../services/Playlists"), "Playlists");
const playlistDetail = later(() => import("../services/PlaylistDetail"), "PlaylistDetail");
const groups = later(() => import("../ministries"), "Groups");
const groupDetail = later(() => import("../ministries"), "GroupDetail");
const orgSelect = later(() => import("../account/OrgSelect"), "OrgSelect");
const downloadPreview = later(() => import("./preview/DownloadPreview"), "DownloadPreview");

/**
 * Fetches the screens' chunks ahead of their first visit (once the start
 * has settled: they are not on its way). A failure is left to the visit,
 * which fetches again.
 */
export async function preloadScreens(): Promise<void> {
  const screens = [playlists, playlistDetail, groups, groupDetail, orgSelect, downloadPreview];
  await Promise.all(screens.map((screen) => screen.preload().catch(() => {})));
}

/** A screen outside the frame, which holds its own place while a chunk arrives. */
function standalone(Screen: ComponentType) {
  return (
    <Suspense fallback={null}>
      <Screen />
    </Suspense>
  );
}

/** The sign-in screen; showing it is enough for the splash to go. */
function LoginRoute() {
  // Before the paint that shows it, not after: the splash starts to fade as
  // the screen appears.
  useLayoutEffect(() => announceReady(), []);
  return <Login />;
}

const toLibrary = <Navigate to="/library" replace />;

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <AppRoot />,
    children: [
      { index: true, element: toLibrary },
      { path: "library", element: <Library /> },
      { path: "add", element: toLibrary },
      { path: "ministries", element: <groups.Screen /> },
      { path: "ministries/:id", element: <groupDetail.Screen /> },
      { path: "services", element: <playlists.Screen /> },
      { path: "services/:id", element: <playlistDetail.Screen /> },
      { path: "manage", element: <ManagePlaceholder /> },
    ],
  },
  { path: "/login", element: <LoginRoute /> },
  { path: "/org", element: standalone(orgSelect.Screen) },
  { path: "/preview/download", element: standalone(downloadPreview.Screen) },
  // No screen answers other addresses; rather than the router's bare error
  // page, a way back.
  { path: "*", element: <NotFound /> },
];
