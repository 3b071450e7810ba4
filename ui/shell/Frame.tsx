import { Suspense, useEffect } from "react";
import { Outlet } from "react-router";
import { useCustomScrollbars } from "../common";
import { MiniPlayer, scheduleWarmUp } from "../player";
import { OfflinePill } from "./OfflinePill";
import { Sidebar } from "./Sidebar";
import { GlobalDialogs, UpdateNotices } from "./slots";
import { ToastStack } from "./ToastStack";

/** Everything around a signed-in screen, for the whole signed-in session. */
export function Frame() {
  useCustomScrollbars();
  // The first "Tocar tudo" should not wait for the media pipeline's set-up.
  useEffect(() => scheduleWarmUp(), []);
  return (
    <div className="app-frame">
      <Sidebar />
      <div className="app-column">
        <main className="app-content styled-scroll">
          {/* A screen whose code comes with its first visit (./routes). */}
          <Suspense fallback={null}>
            <Outlet />
          </Suspense>
        </main>
        <MiniPlayer />
      </div>
      <GlobalDialogs />
      <UpdateNotices />
      <ToastStack />
      <OfflinePill />
    </div>
  );
}
