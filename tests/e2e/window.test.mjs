// The real application window, driven through WebDriver.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchApp, pageInvoke, sleep, stopDisplay, waitFor, windowNames } from "./harness.mjs";

describe("application window", () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
    stopDisplay();
  });

  test("shows the splash first, then the fallback removes it", async () => {
    const { driver } = app;
    const splash = await driver.executeScript(`
      const s = document.getElementById("boot-splash");
      return s && { role: s.getAttribute("role"), label: s.getAttribute("aria-label"),
                    live: s.getAttribute("aria-live"), text: s.textContent.trim(),
                    bars: s.querySelectorAll(".bar").length,
                    lang: document.documentElement.lang,
                    bg: getComputedStyle(s).backgroundColor };`);
    assert.ok(splash, "the splash is on the page when it opens");
    assert.deepEqual(splash, {
      role: "status",
      label: "Carregando",
      live: "polite",
      text: "Harmonela",
      bars: 5,
      lang: "pt-BR",
      bg: "rgb(10, 10, 19)",
    });
    await waitFor(
      "the splash to go",
      async () => await driver.executeScript(`return document.getElementById("boot-splash") === null`),
      8000,
    );
  });

  test("is titled Harmonela and served from the application's own origin", async () => {
    const { driver, display } = app;
    assert.equal(await driver.getTitle(), "Harmonela");
    assert.match(windowNames(display), /"Harmonela"/);
    const href = await driver.executeScript("return location.href");
    assert.ok(href.startsWith("harmonela://localhost/"), href);
  });

  test("answers a bridge call and refuses one outside the permission set", async () => {
    const { driver } = app;
    const version = await pageInvoke(driver, "app.version");
    assert.equal(version.ok, true, version.text);
    assert.equal(JSON.parse(version.text), "0.6.0");

    const refused = await pageInvoke(driver, "process.open", { path: "/etc/passwd" });
    assert.equal(refused.ok, false);
    assert.match(refused.text, /not allowed|unknown command/);

    const unknown = await pageInvoke(driver, "ensure_nothing");
    assert.equal(unknown.ok, false);
    assert.match(unknown.text, /unknown command/);

    // The host is still there after the refusals.
    const again = await pageInvoke(driver, "app.name");
    assert.equal(JSON.parse(again.text), "Harmonela");
  });

  test("delivers events pushed by the host", async () => {
    const { driver } = app;
    const got = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const call = (cmd, args) => fetch("/__ipc", { method: "POST", body: JSON.stringify({ cmd, args }) })
        .then((r) => r.json());
      const seen = [];
      const original = window.__harmonelaPush;
      window.__harmonelaPush = (text) => { seen.push(...JSON.parse(text)); original && original(text); };
      call("event.listen", { event: "e2e-ping", target: "any" })
        .then((id) => call("event.emit", { event: "e2e-ping", payload: { n: 1 } }).then(() => id))
        .then(async (id) => {
          for (let i = 0; i < 50 && !seen.length; i++) await new Promise((r) => setTimeout(r, 50));
          done({ id, seen });
        });`);
    assert.equal(got.seen.length, 1);
    assert.deepEqual(got.seen[0], { t: "e", event: "e2e-ping", id: got.id, payload: { n: 1 } });
  });

  test("refuses to shrink below 900 × 600", async () => {
    const { driver } = app;
    await driver.manage().window().setRect({ width: 640, height: 480 });
    await sleep(300);
    const inner = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.ok(inner[0] >= 900 && inner[1] >= 600, `inner size ${inner}`);
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });
});
