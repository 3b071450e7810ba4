import { useLayoutEffect } from "react";
import { Navigate } from "react-router";
import type { RouteObject } from "react-router";
import { Login, OrgSelect } from "../account";
import { Library } from "../library";
import { GroupDetail, Groups } from "../ministries";
import { PlaylistDetail } from "../services/PlaylistDetail";
import { Playlists } from "../services/Playlists";
import { AppRoot } from "./AppRoot";
import { ManagePlaceholder, NotFound } from "./Placeholder";
import { DownloadPreview } from "./preview/DownloadPreview";
import { announceReady } from "./ready";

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
      { path: "ministries", element: <Groups /> },
      { path: "ministries/:id", element: <GroupDetail /> },
      { path: "services", element: <Playlists /> },
      { path: "services/:id", element: <PlaylistDetail /> },
      { path: "manage", element: <ManagePlaceholder /> },
    ],
  },
  { path: "/login", element: <LoginRoute /> },
  { path: "/org", element: <OrgSelect /> },
  { path: "/preview/download", element: <DownloadPreview /> },
  // No screen answers other addresses; rather than the router's bare error
  // page, a way back.
  { path: "*", element: <NotFound /> },
];
