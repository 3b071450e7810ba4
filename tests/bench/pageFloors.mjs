// Floors measured in the application's own page, for the benchmarks that
// time a click or the start of a sound: what the same web view takes for a
// bare click that changes the document, and for a bare media element that
// plays a file. It prints nothing itself: each benchmark that calls it prints
// its figure beside these floors and its target, with MISSED (`missed` in
// startFloor.mjs) where the figure is over the target.

/**
 * Clicks `clickCss` and answers the ms until `readyCss` matches (seen by a
 * mutation observer, so at the change in the document, not a poll).
 */
export async function clickUntil(driver, clickCss, readyCss) {
  const out = await driver.executeAsyncScript(
    `const [clickCss, readyCss, done] = arguments;
     const el = document.querySelector(clickCss);
     if (!el) return done({ error: "nothing matches " + clickCss });
     if (document.querySelector(readyCss)) return done({ error: "already there: " + readyCss });
     let t0 = 0;
     const timer = setTimeout(() => { observer.disconnect(); done({ error: "timed out: " + readyCss }); }, 20000);
     const check = () => {
       if (!document.querySelector(readyCss)) return;
       const ms = performance.now() - t0;
       observer.disconnect();
       clearTimeout(timer);
       done({ ms });
     };
     const observer = new MutationObserver(check);
     observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
     t0 = performance.now();
     el.click();
     check();`,
    clickCss,
    readyCss,
  );
  if (out.error) throw new Error(out.error);
  return out.ms;
}

/** The floor of a click: a bare button in the same page whose handler changes the document. */
export async function clickFloor(driver) {
  const n = Date.now();
  await driver.executeScript(
    `const b = document.createElement("button");
     b.id = "bench-floor"; b.style.cssText = "position:fixed;left:-100px;top:0";
     b.onclick = () => document.body.setAttribute("data-bench-floor", arguments[0]);
     document.body.appendChild(b);`,
    String(n),
  );
  try {
    return await clickUntil(driver, "#bench-floor", `body[data-bench-floor="${n}"]`);
  } finally {
    await driver.executeScript(`document.getElementById("bench-floor")?.remove(); document.body.removeAttribute("data-bench-floor");`);
  }
}

/** The floor of a start of playback: a bare media element playing `src` (silent) in the same page. */
export async function mediaFloor(driver, src) {
  const out = await driver.executeAsyncScript(
    `const [src, done] = arguments;
     const a = new Audio(src); a.volume = 0;
     const timer = setTimeout(() => done({ error: "no playing" }), 20000);
     a.addEventListener("playing", () => { const ms = performance.now() - t0; clearTimeout(timer); a.pause(); a.removeAttribute("src"); a.load(); done({ ms }); }, { once: true });
     const t0 = performance.now();
     a.play().catch((e) => done({ error: String(e) }));`,
    src,
  );
  if (out.error) throw new Error(out.error);
  return out.ms;
}

