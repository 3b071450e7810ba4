// A local database damaged between two runs (cut in half, or its bytes
// overwritten) is set aside beside itself and made anew at the next start:
// with the backend reachable, the church's services are back in the side bar
// after that one start, the member stays signed in, one toast says what
// happened and one log line names the kept file. Without a network the
// screens show their empty states on the new copy, still signed in, and the
// next start online brings the church back.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { launchApp, removeHome, stopDisplay, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage, signInAndChoose } from "./hooks.mjs";
import { DEMO, startStandIn } from "./standin.mjs";

const CHURCH = "Igreja Esperança";
const LIVE_SERVICE = "Culto da Família"; // the demo's service running this hour
const TOAST_TITLE = "A cópia local estava danificada";

const configDir = (home) => join(home.XDG_CONFIG_HOME, "com.harmonela.app");
const keptFiles = (home) => readdirSync(configDir(home)).filter((n) => /^harmonela\.db\.danificado-\d{8}-\d{6}(-\d+)?$/.test(n));

const DAMAGES = [
  ["cut in half", (file) => truncateSync(file, Math.floor(statSync(file).size / 2))],
  ["overwritten with other bytes", (file) => writeFileSync(file, Buffer.alloc(statSync(file).size, 0x5a))],
];

describe("a damaged local database", { timeout: 600_000 }, () => {
  let backend;
  let app;
  let home;

  before(async () => {
    backend = await startStandIn({ log: (m) => console.log(`# ${m}`) });
  });

  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("the member signs in to the demo church and quits", async () => {
    app = await launchApp({ keepHome: true });
    home = app.env;
    await signInAndChoose(app.driver, DEMO, CHURCH);
    await app.close();
    app = null;
  });

  // A case that failed midway leaves its window open, and a second instance
  // holding the database would keep the next case from setting it aside.
  const closeLeftOver = async () => {
    await app?.close();
    app = null;
  };

  const liveCard = (driver) =>
    waitFor(
      "the live service's card, brought back by the sync",
      async () => {
        const card = await driver.executeScript(`return document.querySelector(".next-service")?.textContent ?? null`);
        return card?.startsWith(`Ao vivo${LIVE_SERVICE}`);
      },
      30_000,
    );

  for (const [name, damage] of DAMAGES) {
    test(`${name}: set aside, made anew, and the church back after one start online`, async () => {
      assert.ok(home, "needs the member signed in by the test before");
      await closeLeftOver();
      const file = join(configDir(home), "harmonela.db");
      const keptBefore = keptFiles(home);
      damage(file);
      const damaged = readFileSync(file);

      app = await launchApp({ home, keepHome: true });
      const { driver } = app;
      await waitFor("the frame", async () => (await driver.findElements(By.css(".sidebar"))).length > 0, 20_000);
      const toastTitles = () => driver.executeScript(`return [...document.querySelectorAll(".toast-title")].map((e) => e.textContent)`);
      await waitFor("the toast", async () => (await toastTitles()).includes(TOAST_TITLE), 10_000);
      await liveCard(driver);
      assert.deepEqual((await toastTitles()).filter((t) => t === TOAST_TITLE), [TOAST_TITLE]);

      // Kept beside the new file, byte for byte.
      const kept = keptFiles(home).filter((n) => !keptBefore.includes(n));
      assert.equal(kept.length, 1, kept.join(", "));
      assert.ok(readFileSync(join(configDir(home), kept[0])).equals(damaged), "the kept file is the damaged one");

      await dataHooksReady(driver);
      const state = await inPage(
        driver,
        `const services = await t.dbSelect("SELECT name FROM playlists WHERE org_id = ?", [t.getOrgId()]);
         return { user: t.signedIn(), services: services.map((s) => s.name), lines: t.console.map((e) => e.level + " " + e.text) };`,
      );
      assert.equal(state.user, true);
      assert.ok(state.services.includes(LIVE_SERVICE), state.services.join(", "));
      const naming = state.lines.filter((l) => l.includes(kept[0]));
      assert.equal(naming.length, 1, state.lines.join("\n"));
      assert.match(naming[0], /^warn \[getDb\] /);

      await app.close();
      app = null;
    });
  }

  test("offline: the empty copy, still signed in; the next start online brings the church back", async () => {
    assert.ok(home, "needs the member signed in by the test before");
    await closeLeftOver();
    const keptBefore = keptFiles(home);
    DAMAGES[1][1](join(configDir(home), "harmonela.db"));

    app = await launchApp({ home, keepHome: true, network: "none" });
    let { driver } = app;
    await waitFor("the library's empty state", async () => {
      const title = await driver.executeScript(`return document.querySelector(".library-state-title")?.textContent ?? null`);
      return title === "Nenhuma música encontrada";
    }, 20_000);
    await waitFor("the toast", async () => {
      const titles = await driver.executeScript(`return [...document.querySelectorAll(".toast-title")].map((e) => e.textContent)`);
      return titles.includes(TOAST_TITLE);
    }, 10_000);
    await waitFor("the offline pill", () => driver.executeScript(`return document.querySelector(".offline-pill") !== null`), 5_000);
    await dataHooksReady(driver);
    assert.equal(await inPage(driver, "return t.signedIn();"), true);
    assert.equal(await driver.executeScript(`return document.querySelector(".next-service")`), null);
    assert.equal(keptFiles(home).filter((n) => !keptBefore.includes(n)).length, 1);
    await app.close();
    app = null;

    app = await launchApp({ home, keepHome: true });
    ({ driver } = app);
    await liveCard(driver);
    const titles = await driver.executeScript(`return [...document.querySelectorAll(".toast-title")].map((e) => e.textContent)`);
    assert.ok(!titles.includes(TOAST_TITLE), "nothing was made anew this time");
    assert.equal(keptFiles(home).filter((n) => !keptBefore.includes(n)).length, 1);
    await app.close();
    app = null;
  });
});
