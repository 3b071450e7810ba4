// The road of one service on the day, in the real application against the
// backend stand-in and the yt-dlp stand-in: a member makes a service for
// today, gives it a ministry's section and a free-named one, fills them,
// downloads what is missing, plays the whole
// service with autoplay, steps through it with the media keys and deletes it.
// Then the same day without a network: songs downloaded, the access token
// expired, the backend out of reach: from the launch, the side bar's card and
// "Tocar tudo" play the first song.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { launchApp, removeHome, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { serviceRunningNow, signInAndSync } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";
import { ytDlpStandIn } from "./ytdlp.mjs";

const LIST_SCREENSHOT = "/tmp/harmonela-services-list.png";
const EDITOR_SCREENSHOT = "/tmp/harmonela-service-editor-playing.png";
const OFFLINE_SCREENSHOT = "/tmp/harmonela-service-offline-playing.png";
// Short-lived access tokens, so that the offline launch finds an expired one.
const TOKEN_SECONDS = 20;

const path = (driver) => driver.executeScript("return location.pathname");
const player = (driver) => driver.executeScript("return window.__harmonelaTest.player()");
const shot = async (driver, file) => writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));

function xdotool(display, ...args) {
  execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } });
}

/** The first element matching `css` whose text contains `text`, found by the page. */
async function byText(driver, css, text, timeoutMs = 10_000) {
  return waitFor(
    `${css} "${text}"`,
    () =>
      driver.executeScript(
        `return [...document.querySelectorAll(arguments[0])].find((el) => el.textContent.includes(arguments[1])) ?? null;`,
        css,
        text,
      ),
    timeoutMs,
  );
}

async function click(driver, css, text) {
  const el = text === undefined ? await waitFor(css, () => driver.findElement(By.css(css)).catch(() => null)) : await byText(driver, css, text);
  await el.click();
}

/** Sets a field's value the way typing does, so the screen's own handler sees it. */
async function setField(driver, element, value) {
  await driver.executeScript(
    `const [el, value] = arguments;
     const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     setter.call(el, value);
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    element,
    value,
  );
}

/** The editor as drawn: each section's label and its rows' song ids, top to bottom. */
const layout = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll(".service-editor .section-block")].map((s) => ({
      id: s.getAttribute("data-section-id"),
      label: s.querySelector(".section-label")?.textContent ?? "",
      songs: [...s.querySelectorAll(".song-row")].map((r) => r.getAttribute("data-song-id")),
    }));`);

const bannerTitle = (driver) =>
  driver.executeScript(`return document.querySelector(".missing-banner-title")?.textContent ?? null`);

/** Adds the songs with these titles to a section through its own dialog, one at a time. */
async function addSongs(driver, sectionCss, titles) {
  await click(driver, `${sectionCss} .section-add-song`);
  await waitFor("the add-song dialog", () => driver.executeScript(`return !!document.querySelector(".add-song-dialog")`));
  for (const title of titles) {
    await waitFor(`the row of ${title}`, () =>
      driver.executeScript(
        `return [...document.querySelectorAll(".add-song-row")].some((r) => r.querySelector(".add-song-title")?.textContent === arguments[0]);`,
        title,
      ),
    );
    const row = await driver.executeScript(
      `return [...document.querySelectorAll(".add-song-row")].find((r) => r.querySelector(".add-song-title")?.textContent === arguments[0]);`,
      title,
    );
    await row.click();
    await waitFor(`${title} added`, () => driver.executeScript(`return !!arguments[0].querySelector(".add-song-done")`, row), 15_000);
  }
  await click(driver, ".add-song-done-button");
}

async function signIn(driver) {
  await dataHooksReady(driver);
  // The week's automatic downloads would fetch the service's songs before the
  // banner is looked at: this road downloads them by hand. The switch is read
  // when the page loads, so the page loads again (still signed out).
  await driver.executeScript(`localStorage.setItem("harmonela_auto_download_week", "false"); location.reload();`);
  await sleep(500);
  await dataHooksReady(driver);
  await waitFor("the shell hooks", () => driver.executeScript("return window.__harmonelaTest?.shellReady === true"));
  return signInAndSync(driver);
}

describe("the road of one service on the day", { timeout: 900_000 }, () => {
  let backend;
  let app;
  let home;
  const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 150 });

  before(async () => {
    backend = await startStandIn({ jwtExpiry: TOKEN_SECONDS });
  });
  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("make, fill, rearrange, download, play and delete a service", async () => {
    app = await launchApp({ beforeLaunch: ytdlp.install, keepHome: true });
    home = app.env;
    const { driver } = app;
    await signIn(driver);
    await inPage(driver, `t.navigate("/services"); return true;`);

    // ---- a service for today, from the list's form
    await click(driver, ".services-new");
    const name = await waitFor("the name field", () => driver.findElement(By.css(".service-form input[type=text]")).catch(() => null));
    await name.sendKeys("Culto do dia");
    const [start, end] = await driver.findElements(By.css(".service-form input[type=time]"));
    // The whole day, so that it runs now whatever the hour of the test.
    await setField(driver, start, "00:00");
    await setField(driver, end, "23:59");
    await click(driver, ".service-form button[type=submit]");
    const card = await byText(driver, ".service-today-card", "Culto do dia", 20_000);
    assert.equal(await driver.executeScript(`return document.querySelector(".dialog-overlay")`), null);
    const cardText = await card.getText();
    assert.match(cardText, /HOJE\s*Acontecendo agora/);
    assert.match(cardText, /0 músicas/);
    assert.doesNotMatch(cardText, /baixadas/);
    await shot(driver, LIST_SCREENSHOT);
    await card.click();
    await waitFor("the editor", async () => /^\/services\/[0-9a-f-]{36}$/.test(await path(driver)));
    const serviceId = (await path(driver)).split("/").pop();
    await waitFor("the header", () => driver.executeScript(`return document.querySelector(".service-name")?.textContent === "Culto do dia"`));

    // ---- a ministry's section and a free-named one, each with songs
    await click(driver, ".service-add-section");
    await click(driver, ".new-section-ministry", "Louvor");
    await addSongs(driver, ".section-block.draft", ["Ressuscita-me", "Lugar Secreto", "Deus de Promessas"]);
    await waitFor("the ministry's section saved", async () => (await layout(driver)).some((s) => s.label === "Louvor" && s.songs.length === 3));
    await click(driver, ".service-add-section");
    await click(driver, ".new-section-tabs [role=tab]", "Avulso");
    const sectionName = await waitFor("the section name", () => driver.findElement(By.css(".new-section-avulso input")).catch(() => null));
    await sectionName.sendKeys("  Solo Maria  ");
    await click(driver, ".new-section-avulso button[type=submit]");
    await addSongs(driver, ".section-block.draft", ["Me Atraiu", "Faz Chover"]);
    await waitFor("two saved sections", async () => {
      const l = await layout(driver);
      return l.length === 2 && l[1].label === "Solo Maria" && l[1].songs.length === 2;
    });
    const sections = await layout(driver);

    assert.deepEqual(
      sections.map((s) => [s.label, s.songs.length]),
      [
        ["Louvor", 3],
        ["Solo Maria", 2],
      ],
    );
    const serviceOrder = sections.flatMap((s) => s.songs);

    // ---- the banner counts the missing songs; queued ones leave it, failed ones come back
    assert.equal(await bannerTitle(driver), "5 músicas precisam ser baixadas");
    const counts = [];
    const watchBanner = async (what, until, timeoutMs = 90_000) =>
      waitFor(
        what,
        async () => {
          const title = await bannerTitle(driver);
          if (counts.at(-1) !== title) counts.push(title);
          return until(title);
        },
        timeoutMs,
      );
    ytdlp.set({ YTDLP_FAIL: "download" });
    await click(driver, ".missing-banner-button");
    await watchBanner("every download failed", (title) => title === "5 músicas precisam ser baixadas" && counts.length > 1);
    // Away while the five are queued, then back by one with each failure.
    const numbers = counts.slice(1).map((t) => (t === null ? 0 : parseInt(t, 10)));
    assert.ok(numbers[0] < 5, counts.join(" | "));
    assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), counts.join(" | "));

    ytdlp.set({ YTDLP_FAIL: undefined });
    counts.length = 0;
    await click(driver, ".missing-banner-button");
    const filesOnDisk = () =>
      serviceOrder.filter((id) => {
        try {
          execFileSync("test", ["-s", join(app.appLocalData, "audio", `${id}.m4a`)]);
          return true;
        } catch {
          return false;
        }
      }).length;
    // One at a time into the audio folder, and the banner stays away.
    const arrived = [];
    await waitFor(
      "every song downloaded",
      async () => {
        const n = filesOnDisk();
        if (arrived.at(-1) !== n) arrived.push(n);
        return n === 5 && (await bannerTitle(driver)) === null;
      },
      90_000,
    );
    assert.ok(arrived.length >= 3, `files arrived as ${arrived.join(", ")}`);
    assert.equal(await bannerTitle(driver), null);

    // ---- "Tocar tudo" with autoplay: the service in its order, each song ticked at 70 %
    await inPage(driver, `t.setPlayerModes({ autoplay: true, repeatMode: "none" }); return true;`);
    await click(driver, ".service-play-all");
    await waitFor("the first song", async () => (await player(driver)).songId === serviceOrder[0], 15_000);
    assert.deepEqual((await player(driver)).queue, serviceOrder);
    for (let i = 0; i < 3; i++) {
      await waitFor(`song ${i + 1} playing`, async () => {
        const p = await player(driver);
        return p.songId === serviceOrder[i] && p.position > 0.2 && p.duration > 1;
      }, 15_000);
      if (i === 1) await shot(driver, EDITOR_SCREENSHOT);
      // Past the 70 % mark and close to the end: autoplay goes on by itself.
      const { duration } = await player(driver);
      await inPage(driver, `t.seekTo(args[0]); return true;`, duration - 0.6);
      await waitFor(`song ${i + 2} after song ${i + 1}`, async () => (await player(driver)).songId === serviceOrder[i + 1], 15_000);
    }
    const played = await driver.executeScript(
      `return JSON.parse(localStorage.getItem("harmonela_played_by_playlist") ?? "{}")[arguments[0]] ?? [];`,
      serviceId,
    );
    assert.deepEqual([...played].sort(), serviceOrder.slice(0, 3).sort());
    await waitFor("the ticks in the editor", () =>
      driver.executeScript(`return document.querySelectorAll(".service-editor .song-row[data-played=true]").length === 3`),
    );

    // ---- the media keys step through the queue
    xdotool(app.display, "key", "XF86AudioNext");
    await waitFor("the next key", async () => (await player(driver)).songId === serviceOrder[4], 10_000);
    xdotool(app.display, "key", "XF86AudioPrev");
    await waitFor("the previous key", async () => (await player(driver)).songId === serviceOrder[3], 10_000);
    xdotool(app.display, "key", "XF86AudioPlay");
    await waitFor("the play key pauses", async () => (await player(driver)).isPlaying === false, 10_000);
    assert.equal((await player(driver)).songId, serviceOrder[3]);

    // ---- delete the service from its menu
    await click(driver, ".service-actions .action-menu-trigger");
    await click(driver, "[role=menuitem]", "Excluir culto");
    await click(driver, ".action-menu-confirm-button");
    await waitFor("back on the list", async () => (await path(driver)) === "/services", 20_000);
    await waitFor("the list without it", () =>
      driver.executeScript(`return !!document.querySelector(".services-screen") && !document.querySelector('[data-service-id="${serviceId}"]')`),
    );
    const left = await inPage(driver, `return t.dbSelect("SELECT id FROM playlists WHERE id = ?", [args[0]]);`, serviceId);
    assert.deepEqual(left, []);
  });

  test("the same day offline: launch, the side bar's card, Tocar tudo", async () => {
    const { driver } = app;
    // A service running now whose songs are on this computer.
    const made = await serviceRunningNow(driver, app.appLocalData, "Culto sem rede", 2);
    await app.close();
    // The stored access token runs out while the application is closed.
    await sleep((TOKEN_SECONDS + 5) * 1000);

    app = await launchApp({ home, keepHome: true, network: "none" });
    const d = app.driver;
    await waitFor("the frame", () => d.executeScript(`return !!document.querySelector(".app-frame")`), 20_000);
    await waitFor("the test hooks", () => d.executeScript("return window.__harmonelaTest?.shellReady === true"));
    assert.equal(await d.executeScript("return navigator.onLine"), false);
    // Click one: the side bar's card.
    const liveCard = await byText(d, ".next-service", "Culto sem rede", 20_000);
    assert.match(await d.executeScript("return arguments[0].textContent", liveCard), /^Ao vivoCulto sem rede/);
    await liveCard.click();
    await waitFor("the editor", async () => (await path(d)) === `/services/${made.id}`);
    // Click two: "Tocar tudo".
    await click(d, ".service-play-all");
    await waitFor("the first song playing", async () => {
      const p = await player(d);
      return p.songId === made.songs[0] && p.isPlaying && p.position > 0.2;
    }, 15_000);
    assert.deepEqual((await player(d)).queue, made.songs);
    await shot(d, OFFLINE_SCREENSHOT);
  });
});
