import { Suspense, useEffect, useRef } from "react";
import { Outlet, useLocation } from "react-router";
import { useCustomScrollbars } from "../common";
import { focusIsLost } from "../common/focus";
import { MAIN_ID } from "./contentFocus";
import { afterFirstCard } from "./firstCard";
import { MiniPlayer, scheduleWarmUp } from "../player";
import { scheduleReadAhead } from "../library";
import { selectedOrgId } from "../data/selectedOrg";
import { OfflinePill } from "./OfflinePill";
import { Sidebar } from "./Sidebar";
import { GlobalDialogs, UpdateNotices } from "./slots";
import { ToastStack } from "./ToastStack";

/** Everything around a signed-in screen, for the whole signed-in session. */
export function Frame() {
  useCustomScrollbars();
  const mainRef = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  // A screen that replaced the one holding focus (its "Voltar", a deleted
  // card) leaves focus on the body: it goes to the new screen instead, so
  // the next Tab continues there and not from the top of the side bar. At
  // the start nothing in the content had focus: the first Tab goes to the
  // side bar.
  const lastFocused = useRef<Element | null>(null);
  useEffect(() => {
    const last = lastFocused.current;
    if (last && !last.isConnected && focusIsLost()) mainRef.current?.focus({ preventScroll: true });
  }, [pathname]);
  // The first "Tocar tudo" should not wait for the media pipeline's set-up.
  // Its longest part cannot be interrupted (the web view's media framework
  // takes up to a second of the page's thread the first time it is used on a
  // computer), so it begins as soon as today's card has been painted, well
  // before a member has read the card and clicked it.
  useEffect(() => {
    let cancel: (() => void) | null = null;
    let left = false;
    void afterFirstCard().then(() => {
      if (!left) cancel = scheduleWarmUp();
    });
    return () => {
      left = true;
      cancel?.();
    };
  }, []);
  // Nor the library's first visit from another screen for its first songs.
  useEffect(() => scheduleReadAhead(selectedOrgId), []);
  return (
    <div className="app-frame">
      <Sidebar />
      <div className="app-column">
        <main
          ref={mainRef}
          id={MAIN_ID}
          tabIndex={-1}
          className="app-content styled-scroll"
          onFocus={(e) => (lastFocused.current = e.target)}
        >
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
