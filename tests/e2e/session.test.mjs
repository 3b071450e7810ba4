// A member whose access token has expired, starting the application while
// the backend cannot be reached: signed in on the local copy, and renewed and
// synced by itself once the backend is back. And a member whose refresh token
// was revoked meanwhile: the next start lands on the sign-in screen.
//
// The stand-in issues tokens that live 5 s while the members sign in, and is
// then stopped (its port kept, answering nothing). For the renewal it comes
// back issuing one-hour tokens, so that the renewed token is not due again at
// once and the log shows exactly the one renewal.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createClient } from "@supabase/supabase-js";
import { By } from "selenium-webdriver";
import { launchApp, removeHome, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage, signInAndChoose } from "./hooks.mjs";
import { BACKEND_URL, DEMO, KEY, startStandIn } from "./standin.mjs";

const OTHER = { email: "outra@harmonela.local", password: DEMO.password };
const CHURCH = "Igreja Esperança";
const LIVE_SERVICE = "Culto da Família"; // the demo's service running this hour
const NEW_SONG = { title: "Canção Depois da Volta", artist: "Teste", youtube_url: "https://www.youtube.com/watch?v=e2eVOLTA001" };
const REFRESH_LINE = /^POST \/auth\/v1\/token\?grant_type=refresh_token (\d{3})/;

const path = (driver) => driver.executeScript("return location.pathname");

function ownClient() {
  return createClient(BACKEND_URL, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
}

/** The session the application keeps in its secrets file (no session bus under test). */
function storedSession(home) {
  const file = join(home.XDG_CONFIG_HOME, "com.harmonela.app", "session-secrets.json");
  let doc;
  try {
    doc = JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return null; // the file goes with its last key
  }
  const text = doc["harmonela-session"];
  return text ? JSON.parse(text) : null;
}


const consoleLines = (driver) => inPage(driver, "return t.console.map((e) => e.level + ' ' + e.text);");

/** Waits as waitFor does; a time-out also tells what the page logged and what the stand-in saw. */
async function waitOrTell(what, fn, timeoutMs, driver, backend, logFrom) {
  try {
    return await waitFor(what, fn, timeoutMs);
  } catch (e) {
    const lines = await consoleLines(driver).catch((err) => [String(err)]);
    const log = backend.log().slice(logFrom);
    throw new Error(`${e.message}\n-- page:\n${lines.join("\n")}\n-- stand-in:\n${log}`);
  }
}

describe("signed in on the local copy after the token expired", { timeout: 900_000 }, () => {
  let backend;
  let app;
  let member; // home of the demo member
  let revoked; // home of the member whose refresh token is revoked
  let orgId;

  before(async () => {
    backend = await startStandIn({ logRequests: true, jwtExpiry: 5, log: (m) => console.log(`# ${m}`) });
  });

  after(async () => {
    await app?.close();
    for (const home of [member, revoked]) if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("both members sign in and choose their church; one of them is signed out everywhere from elsewhere", async () => {
    app = await launchApp({ keepHome: true });
    member = app.env;
    orgId = await signInAndChoose(app.driver, DEMO, CHURCH);
    await app.close();

    app = await launchApp({ keepHome: true });
    revoked = app.env;
    await signInAndChoose(app.driver, OTHER, null);
    await app.close();
    app = null;

    // Another client of the second member ends every session of that member.
    const other = ownClient();
    assert.equal((await other.auth.signInWithPassword(OTHER)).error, null);
    assert.equal((await other.auth.signOut({ scope: "global" })).error, null);

    // A song added by another computer while this one is away: only a sync brings it.
    const demo = ownClient();
    assert.equal((await demo.auth.signInWithPassword(DEMO)).error, null);
    const added = await demo.from("songs").insert({ ...NEW_SONG, org_id: orgId, thumbnail_url: null, song_type: "normal" });
    assert.equal(added.error, null);

    // Past the expiry of both stored access tokens.
    const expiries = [member, revoked].map((home) => storedSession(home)?.expires_at);
    assert.ok(expiries.every((e) => typeof e === "number"), JSON.stringify(expiries));
    const wait = Math.max(...expiries) * 1000 + 2_000 - Date.now();
    if (wait > 0) await sleep(wait);
  });

  test("with the backend down: the frame with the church's services on the local copy", async () => {
    assert.ok(member, "needs the members signed in by the test before");
    const stored = storedSession(member);
    assert.ok(stored.expires_at * 1000 < Date.now(), "the stored access token has expired");
    await backend.halt();

    app = await launchApp({ home: member, keepHome: true });
    const { driver } = app;
    await waitFor("the frame", async () => (await driver.findElements(By.css(".sidebar"))).length > 0, 20_000);
    assert.equal(await path(driver), "/library");
    await waitFor("the splash to go", () => driver.executeScript(`return document.getElementById("boot-splash") === null`));
    await waitFor("the live service's card from the cache", async () => {
      const card = await driver.executeScript(`return document.querySelector(".next-service")?.textContent ?? null`);
      return card?.startsWith(`Ao vivo${LIVE_SERVICE}`);
    });
    await dataHooksReady(driver);
    const signedIn = await inPage(
      driver,
      `const services = await t.dbSelect("SELECT name FROM playlists WHERE org_id = ? ORDER BY name", [args[0]]);
       const added = await t.dbSelect("SELECT id FROM songs WHERE youtube_url = ?", [args[1]]);
       return { user: t.signedIn(), services: services.map((s) => s.name), added: added.length };`,
      orgId,
      NEW_SONG.youtube_url,
    );
    assert.equal(signedIn.user, true);
    assert.ok(signedIn.services.includes(LIVE_SERVICE), signedIn.services.join(", "));
    assert.equal(signedIn.added, 0, "nothing synced while the backend is down");
    const lines = await consoleLines(driver);
    assert.ok(lines.some((l) => /^warn \[boot\] sessão mantida sem renovar/.test(l)), lines.join("\n"));
    // The session is kept as it was.
    assert.equal(storedSession(member)?.refresh_token, stored.refresh_token);
  });

  test("the backend back: one renewal and a sync, with nobody touching the application", async () => {
    assert.ok(app, "needs the application started by the test before");
    const { driver } = app;
    const logBefore = backend.log().length;
    await backend.resume({ jwtExpiry: 3600 });

    // The client's own schedule tries again (a check every 30 s).
    await waitOrTell(
      "the song added meanwhile, brought by a sync",
      async () =>
        (await inPage(driver, `return (await t.dbSelect("SELECT title FROM songs WHERE youtube_url = ?", [args[0]])).length;`, NEW_SONG.youtube_url)) === 1,
      90_000,
      driver,
      backend,
      logBefore,
    );
    await sleep(1_000); // a late request would show in the log by now
    const since = backend.log().slice(logBefore).split("\n");
    const renewals = since.filter((l) => REFRESH_LINE.test(l));
    assert.deepEqual(renewals.map((l) => REFRESH_LINE.exec(l)[1]), ["200"], since.join("\n"));
    assert.ok(since.some((l) => /^GET \/rest\/v1\/songs\?\S+ 200/.test(l)), since.join("\n"));
    assert.equal(await path(driver), "/library");
    const renewed = storedSession(member);
    assert.ok(renewed.expires_at * 1000 > Date.now() + 30 * 60_000, "the stored session is the renewed one");
    const lines = await consoleLines(driver);
    assert.ok(!lines.some((l) => l.includes("[boot] sync inicial falhou")), lines.join("\n"));
  });

  test("a refresh token revoked elsewhere: the next start online lands on /login", async () => {
    assert.ok(revoked, "needs the members signed in by the first test");
    await app?.close();
    app = null;
    assert.ok(storedSession(revoked), "the revoked member's session is still stored");
    const logBefore = backend.log().length;

    app = await launchApp({ home: revoked, keepHome: true });
    const { driver } = app;
    await dataHooksReady(driver);
    await waitOrTell("/login", async () => (await path(driver)) === "/login", 20_000, driver, backend, logBefore);
    assert.equal(await driver.executeScript(`return document.querySelector(".sidebar")`), null);
    assert.equal(storedSession(revoked), null, "the refused session is gone from the store");
    const renewals = backend.log().slice(logBefore).split("\n").filter((l) => REFRESH_LINE.test(l));
    assert.deepEqual(renewals.map((l) => REFRESH_LINE.exec(l)[1]), ["400"]);
  });
});
