// Songs and sections of a service reordered by dragging their grips with the
// real pointer (WebDriver actions press, move and release as a hand would),
// the order read back after the move was sent, synced and reloaded.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { sleep, stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { playerSession } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";

const titles = (driver, selector) =>
  driver.executeScript(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())`, selector);

async function openService(driver, id) {
  await inPage(driver, `t.navigate("/services/" + args[0]); return true;`, id);
  await waitFor("the service's rows", () => driver.executeScript(`return document.querySelectorAll(".song-row").length > 0`), 20_000);
  // The rows can still move once they show (the files' check brings the
  // missing-song banner above them): a drag aimed at a row's place waits
  // until the places hold still.
  const places = () =>
    driver.executeScript(`return JSON.stringify([...document.querySelectorAll(".song-row, .section-label")].map((e) => e.getBoundingClientRect().top))`);
  let last = await places();
  await waitFor("the rows to hold still", async () => {
    await sleep(300);
    const now = await places();
    const still = now === last;
    last = now;
    return still;
  }, 10_000);
}

/** Press on `grip`, move in two steps to (x, y) in the viewport, release. */
async function drag(driver, grip, x, y) {
  await driver
    .actions({ async: true })
    .move({ origin: grip })
    .press()
    .move({ origin: grip, y: 8, duration: 100 })
    .move({ x: Math.round(x), y: Math.round(y), duration: 400 })
    .pause(150)
    .release()
    .perform();
}

describe("moves in the service editor", () => {
  let backend;
  let session;
  before(async () => {
    backend = await startStandIn();
    session = await playerSession({ downloaded: 0 });
  });
  after(async () => {
    await session?.app.close();
    await backend?.stop();
    await stopDisplay();
  });

  test("a song dragged onto the lower half of the third row becomes the third", async () => {
    const { driver, orgId } = session;
    const [service] = await inPage(
      driver,
      `return t.dbSelect("SELECT playlist_id AS id, count(*) AS n FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id WHERE p.org_id = ? GROUP BY playlist_id ORDER BY n DESC", [args[0]]);`,
      orgId,
    );
    await openService(driver, service.id);
    const before = await titles(driver, ".song-row .song-title");
    const grips = await driver.findElements(By.css(".song-row-grip"));
    const third = await (await driver.findElements(By.css(".song-row")))[2].getRect();
    await drag(driver, grips[0], third.x + 40, third.y + third.height - 6);
    const expected = [before[1], before[2], before[0], ...before.slice(3)];
    await waitFor("the moved order after the reload", async () => {
      const now = await titles(driver, ".song-row .song-title");
      return JSON.stringify(now) === JSON.stringify(expected);
    }, 15_000);
  });

  test("a section dragged above the first becomes the first", async () => {
    const { driver, orgId } = session;
    const services = await inPage(
      driver,
      `return t.dbSelect("SELECT id FROM playlists WHERE org_id = ? ORDER BY scheduled_at", [args[0]]);`,
      orgId,
    );
    let labels = [];
    for (const { id } of services) {
      await openService(driver, id);
      labels = await titles(driver, ".section-block:not(.draft) .section-label");
      if (labels.length >= 2 && new Set(labels).size === labels.length) break;
    }
    assert.ok(labels.length >= 2, "a demo service has two sections");
    const grips = await driver.findElements(By.css(".section-block:not(.draft) .section-grip"));
    const first = await (await driver.findElements(By.css(".section-block:not(.draft)")))[0].getRect();
    await drag(driver, grips[1], first.x + 40, first.y + 6);
    const expected = [labels[1], labels[0], ...labels.slice(2)];
    await waitFor("the sections in their new order", async () => {
      const now = await titles(driver, ".section-block:not(.draft) .section-label");
      return JSON.stringify(now) === JSON.stringify(expected);
    }, 15_000);
  });
});
