// The application shell in the real application: where the boot lands with
// and without a stored session, the redirects, the signed-in frame, the side
// bar's card after a sync, an offline start on the local copy, and "Sair".
//
// One home serves three runs of the application: online (signed out, then
// signed in through the client hooks), without a network (the stand-in out of
// reach and the web view offline), and online again to sign out.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { launchApp, removeHome, stopDisplay, waitFor } from "./harness.mjs";
import { DEMO, startStandIn } from "./standin.mjs";

const SCREENSHOT = "/tmp/harmonela-shell-frame.png";
const OFFLINE_SCREENSHOT = "/tmp/harmonela-shell-offline.png";

const path = (driver) => driver.executeScript("return location.pathname");

async function waitPath(driver, expected, timeoutMs = 20_000) {
  await waitFor(`path ${expected}`, async () => (await path(driver)) === expected, timeoutMs);
}

async function hooks(driver) {
  await waitFor("the test hooks", () =>
    driver.executeScript("return !!(window.__harmonelaTest?.shellReady && window.__harmonelaTest?.dataReady)"),
  );
}

const splashGone = (driver) => driver.executeScript(`return document.getElementById("boot-splash") === null`);

/** Signs the demo member in through the page's own client (the session is stored as after a sign-in). */
async function signInDemo(driver) {
  return driver.executeAsyncScript(
    `const [email, password, done] = arguments;
     const t = window.__harmonelaTest;
     t.supabase.auth.signInWithPassword({ email, password })
       .then(async ({ error }) => {
         if (error) return done({ error: error.message });
         const { data, error: e2 } = await t.supabase.from("organizations").select("id, name").order("name");
         done(e2 ? { error: e2.message } : { orgs: data });
       })
       .catch((e) => done({ error: String(e) }));`,
    DEMO.email,
    DEMO.password,
  );
}

async function runInPage(driver, body, ...args) {
  const r = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const t = window.__harmonelaTest;
     Promise.resolve().then(() => (${body})(t, ...Array.from(arguments).slice(0, -1)))
       .then((value) => done({ value }), (e) => done({ error: String(e) }));`,
    ...args,
  );
  if (r.error) throw new Error(r.error);
  return r.value;
}

/** Calls a server function as the signed-in member, then syncs the organisation; answers the envelope. */
async function rpcThenSync(driver, orgId, name, params) {
  const answer = await runInPage(
    driver,
    `async (t, orgId, name, params) => {
       const { data, error } = await t.supabase.rpc(name, params);
       if (error) return { error: error.message };
       await t.syncOrg(orgId);
       return data;
     }`,
    orgId,
    name,
    params,
  );
  assert.equal(answer.error, undefined, answer.error);
  assert.ok(answer.ok, JSON.stringify(answer));
  return answer;
}

const frameFacts = (driver) =>
  driver.executeScript(`
    const css = (el) => el && getComputedStyle(el);
    const side = document.querySelector(".sidebar");
    const content = document.querySelector(".app-content");
    const active = [...document.querySelectorAll(".sidebar-nav a.active")].map((a) => a.textContent);
    return {
      sidebarWidth: side && side.getBoundingClientRect().width,
      logoTop: document.querySelector(".sidebar-logo")?.getBoundingClientRect().top,
      sidebarBg: css(side)?.backgroundColor,
      sidebarBorder: css(side)?.borderRightColor,
      frameBg: css(document.querySelector(".app-frame"))?.backgroundColor,
      contentScroll: css(content)?.overflowY,
      contentStyled: !!content?.classList.contains("styled-scroll"),
      nav: [...document.querySelectorAll(".sidebar-nav a")].map((a) => a.textContent),
      active,
      org: document.querySelector(".org-name")?.textContent ?? null,
      version: document.querySelector(".app-version")?.textContent ?? null,
      sair: [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sair"),
      pill: document.querySelector(".offline-pill")?.textContent ?? null,
      card: document.querySelector(".next-service")?.textContent ?? null,
      online: navigator.onLine,
      font: css(document.body).fontFamily,
    };`);

describe("application shell", { timeout: 600_000 }, () => {
  let backend;
  let app;
  let home;
  let orgId;

  before(async () => {
    backend = await startStandIn();
  });

  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("without a stored session the boot lands on /login and the splash goes", async () => {
    app = await launchApp({ keepHome: true });
    home = app.env;
    const { driver } = app;
    await waitPath(driver, "/login");
    // The sign-in route tells the splash at once; the 5 s fallback is not needed.
    await waitFor("the splash to go", () => splashGone(driver), 4_000);
    await hooks(driver);
    assert.equal(await driver.executeScript("return history.length"), 1);
    const lines = await runInPage(driver, "(t) => t.console.map((e) => e.text)");
    assert.ok(!lines.some((l) => l.startsWith("[boot]")), lines.join("\n"));
  });

  test("signed in: / and /add land on /library without a history entry; the frame and the side bar", async () => {
    const { driver } = app;
    const signIn = await signInDemo(driver);
    assert.equal(signIn.error, undefined, signIn.error);
    assert.ok(signIn.orgs.length >= 1);
    ({ id: orgId } = signIn.orgs[0]);
    const orgName = signIn.orgs[0].name;
    await runInPage(driver, "(t, id) => { t.setOrgId(id); return t.syncOrg(id); }", orgId);

    // A service running now, made on the backend and synced like any other
    // (a row only in the local copy would be removed by the next sync, as
    // deleted elsewhere). The side bar reads the cache.
    const now = Date.now();
    const created = await rpcThenSync(driver, orgId, "create_playlist", {
      p_org_id: orgId,
      p_name: "Culto de teste ao vivo",
      // Earlier than any service the demo data runs now (they start at the
      // current hour), so this one is the card's pick at any time of day.
      p_scheduled_at: new Date(now - 3 * 60 * 60_000).toISOString(),
      p_scheduled_end: new Date(now + 90 * 60_000).toISOString(),
    });

    for (const from of ["/", "/add"]) {
      const before = await driver.executeScript("return history.length");
      await runInPage(driver, "(t, to) => t.navigate(to)", from);
      await waitPath(driver, "/library");
      // The push of `from` is the only new entry: the redirect replaced it.
      assert.equal(await driver.executeScript("return history.length"), before + 1, from);
    }
    await waitFor("the frame", async () => (await frameFacts(driver)).sair);
    await waitFor("the organisation and version lines", async () => {
      const f = await frameFacts(driver);
      return f.org !== null && f.version !== null && f.card !== null;
    });
    const facts = await frameFacts(driver);
    assert.deepEqual(
      { ...facts, font: undefined, logoTop: facts.logoTop <= 24 },
      {
        sidebarWidth: 208,
        logoTop: true,
        sidebarBg: "rgb(13, 13, 22)",
        sidebarBorder: "rgba(255, 255, 255, 0.04)",
        frameBg: "rgb(3, 7, 18)",
        contentScroll: "auto",
        contentStyled: true,
        nav: ["Biblioteca", "Ministérios", "Cultos"],
        active: ["Biblioteca"],
        org: orgName,
        version: "v0.6.0",
        sair: true,
        pill: null,
        card: facts.card,
        online: true,
        font: undefined,
      },
    );
    assert.match(facts.card, /^Ao vivoCulto de teste ao vivo\d\dh\d\d – \d\dh\d\d$/);
    assert.match(facts.font, /^Inter/);
    writeFileSync(SCREENSHOT, Buffer.from(await driver.takeScreenshot(), "base64"));

    // A deeper path keeps its section marked; the card opens its service.
    await (await driver.findElement(By.css(".next-service"))).click();
    await waitPath(driver, `/services/${created.id}`);
    assert.deepEqual((await frameFacts(driver)).active, ["Cultos"]);

    // The sync ran at this boot and, after it, the clean-up (no orphans to report).
    const lines = await runInPage(driver, "(t) => t.console.map((e) => e.level + ' ' + e.text)");
    assert.ok(!lines.some((l) => l.includes("[boot]")), lines.join("\n"));
  });

  test("the side bar's card follows each sync of the organisation, not only its minute", async () => {
    const { driver } = app;
    const card = async () => (await frameFacts(driver)).card ?? "";
    await waitFor("the card", async () => (await card()).includes("Culto de teste ao vivo"));
    // Made elsewhere and brought by a sync: it started earlier, so it is the
    // card's pick. The minute's re-read could take up to 60 s.
    const now = Date.now();
    const created = await rpcThenSync(driver, orgId, "create_playlist", {
      p_org_id: orgId,
      p_name: "Culto de teste mais cedo",
      p_scheduled_at: new Date(now - 4 * 60 * 60_000).toISOString(),
      p_scheduled_end: new Date(now + 90 * 60_000).toISOString(),
    });
    await waitFor("the new service on the card", async () => (await card()).includes("Culto de teste mais cedo"), 5_000);

    // Deleted and synced again: the card goes back, and the next tests find it as before.
    await rpcThenSync(driver, orgId, "delete_playlist", { p_id: created.id });
    await waitFor("the earlier card back", async () => (await card()).includes("Culto de teste ao vivo"), 5_000);
  });

  test("a stored session and organisation without a network: the frame on the local copy, the pill and the warning", async () => {
    await app.close();
    app = await launchApp({ home, keepHome: true, network: "none" });
    const { driver } = app;
    await waitPath(driver, "/library");
    await waitFor("the splash to go", () => splashGone(driver), 4_000);
    await hooks(driver);
    await waitFor("the side bar's card from the cache", async () => (await frameFacts(driver)).card !== null);
    const warned = await waitFor("the sync warning", async () => {
      const lines = await runInPage(driver, "(t) => t.console.filter((e) => e.level === 'warn').map((e) => e.text)");
      return lines.find((l) => l.startsWith("[boot] sync inicial falhou (offline?):"));
    });
    // The run asks for the backend's clock before any read.
    assert.match(warned, /sync server_time failed: /);
    const facts = await frameFacts(driver);
    assert.equal(facts.online, false);
    assert.equal(facts.pill, "Offline");
    assert.match(facts.card, /^Ao vivoCulto de teste ao vivo/);
    assert.equal(facts.org, null, "the organisation's name needs the backend");
    assert.equal(facts.version, "v0.6.0");
    const pill = await driver.executeScript(`
      const p = document.querySelector(".offline-pill"); const s = getComputedStyle(p); const r = p.getBoundingClientRect();
      return { top: r.top, right: innerWidth - r.right, color: s.color, events: s.pointerEvents, z: s.zIndex };`);
    assert.deepEqual(pill, { top: 14, right: 14, color: "rgb(217, 119, 6)", events: "none", z: "50" });
    const lines = await runInPage(driver, "(t) => t.console.map((e) => e.text)");
    assert.ok(!lines.some((l) => l.startsWith("[cleanup]")), "no clean-up after a failed sync");
    writeFileSync(OFFLINE_SCREENSHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
  });

  test("Sair ends on /login and the frame goes", async () => {
    await app.close();
    app = await launchApp({ home, keepHome: true });
    const { driver } = app;
    await waitPath(driver, "/library");
    await waitFor("the frame", async () => (await frameFacts(driver)).sair);
    const sair = await waitFor("Sair", async () => {
      for (const b of await driver.findElements(By.css("button"))) if ((await b.getText()).trim() === "Sair") return b;
      return null;
    });
    await sair.click();
    await waitPath(driver, "/login");
    assert.equal(await driver.executeScript(`return document.querySelector(".sidebar")`), null);
    // The organisation stays chosen for the next sign-in.
    assert.equal(await driver.executeScript("return localStorage.getItem('harmonela_org_id')"), orgId);
  });
});
