import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "../common/styles";
import { processBackend } from "../data/sessionPlace";
import "../host/core";
import { App } from "../shell/App";
import { recordConsole } from "../shell/consoleRecord";
import { afterFirstCard } from "../shell/firstCard";
import { READY_EVENT, markStart } from "../shell/ready";
import { preloadScreens } from "../shell/routes";

if (__HARMONELA_AUTOMATION__) recordConsole();
// The hooks' code (the data hooks bring the backend client's) is evaluated
// on the page's thread: it waits for today's card.
if (__HARMONELA_AUTOMATION__)
  void afterFirstCard().then(() => {
    void import("../data/automation");
    void import("../shell/automation");
    void import("../media/automation");
    void import("../media/addSongAutomation");
    void import("../player/automation");
  });

markStart("evaluated");
const root = document.getElementById("root");
if (root) {
  // The first render runs now, in this task, rather than in one the scheduler
  // queues behind the page's first style, layout and paint: the boot is
  // started (and, with the session already read, finished) before the window
  // draws anything but the splash.
  const reactRoot = createRoot(root);
  flushSync(() =>
    reactRoot.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
  markStart("rendered");
}
// The screens no start shows, and the backend client a start without a
// session does not ask for, fetched once the first screen is up (a use
// before then fetches its own).
window.addEventListener(
  READY_EVENT,
  () =>
    setTimeout(() => {
      void preloadScreens();
      void processBackend();
    }, 500),
  { once: true },
);
