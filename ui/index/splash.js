// The splash leaves on the first "harmonela-ready" (from the shell, the
// sign-in route or the fallback timer) and never comes back.
(function () {
  function hideSplash() {
    // Kept for the start-up benchmark: when the splash started to go.
    if (window.__harmonelaReadyAt === undefined) window.__harmonelaReadyAt = performance.now();
    var splash = document.getElementById("boot-splash");
    if (!splash || splash.classList.contains("hide")) return;
    splash.classList.add("hide");
    setTimeout(function () { splash.remove(); }, 260);
  }
  window.addEventListener("harmonela-ready", hideSplash);
  // Armed before any interface code runs, so a boot that hangs or a
  // script that fails to load still leaves a usable window. The shell
  // may hold it while it waits on a call with a deadline of its own.
  function fallback() {
    var left = (window.__harmonelaSplashHoldUntil || 0) - Date.now();
    if (left > 0) return setTimeout(fallback, left);
    window.dispatchEvent(new Event("harmonela-ready"));
  }
  setTimeout(fallback, 5000);
})();
