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
    // A start may be past its splash before the driver's first look, so the
    // splash is read from the page as it is served; what the window did with
    // it is read from the page's own record.
    const splash = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch("/index.html").then((r) => r.text()).then((html) => {
        const page = new DOMParser().parseFromString(html, "text/html");
        const s = page.getElementById("boot-splash");
        const css = [...page.querySelectorAll("head style")].map((e) => e.textContent).join("");
        done(s && { role: s.getAttribute("role"), label: s.getAttribute("aria-label"),
                    live: s.getAttribute("aria-live"), text: s.textContent.trim(),
                    bars: s.querySelectorAll(".bar").length,
                    lang: page.documentElement.lang,
                    first: page.body.firstElementChild === s,
                    bg: /#boot-splash \\{[^}]*background: #0a0a13;/.test(css) });
      }, (e) => done(String(e)));`);
    assert.deepEqual(splash, {
      role: "status",
      label: "Carregando",
      live: "polite",
      text: "Harmonela",
      bars: 5,
      lang: "pt-BR",
      first: true,
      bg: true,
    });
    await waitFor(
      "the splash to go",
      async () =>
        await driver.executeScript(
          `return document.getElementById("boot-splash") === null && window.__harmonelaReadyAt !== undefined`,
        ),
      8000,
    );
  });

  test("runs only its own scripts: the boot script is a file, and inline text never runs", async () => {
    const { driver } = app;
    const page = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch("/index.html").then((r) => r.text().then((html) => {
        const doc = new DOMParser().parseFromString(html, "text/html");
        const scripts = [...doc.querySelectorAll("script")];
        done({ policy: r.headers.get("Content-Security-Policy"),
               inline: scripts.filter((s) => !s.src).length,
               first: doc.head.firstElementChild.getAttribute("src") });
      }), (e) => done(String(e)));`);
    const scriptSrc = /script-src([^;]*)/.exec(page.policy ?? "")?.[1] ?? "";
    assert.equal(scriptSrc.trim(), "'self'", page.policy);
    assert.equal(page.inline, 0);
    assert.equal(page.first, "/assets/boot.js");

    // The boot script ran from its file: the start's early call was made.
    assert.equal(await driver.executeScript("return typeof window.__harmonelaEarlyCalls"), "object");

    // Text that reaches the page as a script element is refused by the policy.
    const injected = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      let refused = false;
      document.addEventListener("securitypolicyviolation", (e) => {
        if (e.violatedDirective.startsWith("script-src")) refused = true;
      });
      const s = document.createElement("script");
      s.textContent = "window.__harmonelaInlineRan = true";
      document.head.appendChild(s);
      setTimeout(() => done({ ran: window.__harmonelaInlineRan === true, refused }), 200);`);
    assert.deepEqual(injected, { ran: false, refused: true });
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

  test("answers a route loaded directly with the application, and a missing file with not found", async () => {
    const { driver } = app;
    await driver.get("harmonela://localhost/services");
    await waitFor(
      "the application on the route",
      async () => await driver.executeScript(`return document.readyState === "complete" && !!document.getElementById("root")`),
      15000,
    );
    assert.equal(await driver.getTitle(), "Harmonela");
    const answers = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const look = (path) => fetch(path).then(async (r) => [path, r.status, r.headers.get("Content-Type"), (await r.text()).slice(0, 15)]);
      Promise.all(["/services/3f0c6a52-58d4-4c1e-9d0b-2f4d3c6b7a10", "/login", "/assets/missing.js", "/favicon.ico"].map(look))
        .then(done, (e) => done(String(e)));`);
    assert.deepEqual(answers, [
      ["/services/3f0c6a52-58d4-4c1e-9d0b-2f4d3c6b7a10", 200, "text/html; charset=utf-8", "<!doctype html>"],
      ["/login", 200, "text/html; charset=utf-8", "<!doctype html>"],
      ["/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"],
      ["/favicon.ico", 404, "text/plain; charset=utf-8", "not found"],
    ]);
  });

  test("refuses to shrink below 900 × 600", async () => {
    const { driver } = app;
    await driver.manage().window().setRect({ width: 640, height: 480 });
    await sleep(300);
    const inner = await driver.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.ok(inner[0] >= 900 && inner[1] >= 600, `inner size ${inner}`);
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  // Last: WebDriver ends its session when the page's process dies, so the
  // host's log tells what happened next.
  test("loads the application again on its route when the page's process dies", async () => {
    const { driver } = app;
    await driver.get("harmonela://localhost/services");
    await waitFor(
      "the sign-in route",
      async () => (await driver.executeScript("return location.pathname")) === "/login",
      15000,
    );
    const [pid] = app.webProcesses();
    assert.ok(pid, "a page process runs");
    process.kill(pid, "SIGKILL");
    await waitFor("the page to be loaded again", () => /\[janela\] aplicativo recarregado em /.test(app.log()), 20000);
    const lines = app.log().split("\n").filter((l) => l.startsWith("[janela]"));
    assert.deepEqual(lines, [
      "[janela] o processo da página falhou; recarregando harmonela://localhost/login",
      "[janela] aplicativo recarregado em harmonela://localhost/login",
    ]);
    const now = app.webProcesses();
    assert.equal(now.length, 1);
    assert.notEqual(now[0], pid);
  });
});
