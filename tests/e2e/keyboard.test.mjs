// The Sunday path with the keyboard alone, in the real application: from the
// launch, Tab reaches today's card in the side bar, Enter opens the service,
// Tab reaches "Tocar tudo" and Enter starts it; Tab reaches the mini player's
// buttons, where Space pauses and resumes and Enter goes to the next song;
// then Space on play/pause pauses. Only key presses drive the window; the
// page is read (where focus is, the player's state) but never clicked. Every
// stop on the way shows the focus ring.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { Key } from "selenium-webdriver";
import { launchApp, removeHome, stopDisplay, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { serviceRunningNow, signInAndSync } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";

const CARD_SHOT = "/tmp/harmonela-keyboard-card.png";
const BAR_SHOT = "/tmp/harmonela-keyboard-bar.png";

const player = (driver) => driver.executeScript("return window.__harmonelaTest.player()");

/** What has focus: whether it matches `css`, whether it shows the ring, and a short name. */
const focusNow = (driver, css) =>
  driver.executeScript(
    `const el = document.activeElement;
     if (!el || el === document.body) return { matches: false, ring: false, name: "body" };
     const style = getComputedStyle(el);
     return {
       matches: el.matches(arguments[0]),
       ring: el.matches(":focus-visible") && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
       name: el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent.trim().slice(0, 40),
     };`,
    css,
  );

describe("the Sunday path by keyboard", { timeout: 300_000 }, () => {
  let backend;
  let app;
  let home;

  before(async () => {
    backend = await startStandIn();
  });
  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  test("from the launch to playing, pause, resume, next, and Space pauses", async () => {
    // ---- a member signed in before, a service running now whose songs are on this computer
    app = await launchApp({ keepHome: true });
    home = app.env;
    await dataHooksReady(app.driver);
    await app.driver.executeScript(`localStorage.setItem("harmonela_auto_download_week", "false")`);
    await signInAndSync(app.driver);
    const made = await serviceRunningNow(app.driver, app.appLocalData, "Culto do teclado", 3);
    await app.close();

    // ---- the launch
    app = await launchApp({ home, keepHome: true });
    const { driver } = app;
    await waitFor("the frame", () => driver.executeScript(`return !!document.querySelector(".next-service")`), 20_000);
    await waitFor("the test hooks", () => driver.executeScript("return window.__harmonelaTest?.shellReady === true"));
    // The tone lasts 6 s: repeated, it is still playing however long the walk takes.
    await inPage(driver, `t.setPlayerModes({ autoplay: false, repeatMode: "one" }); return true;`);

    const playing = (songId, timeoutMs) =>
      waitFor(`${songId} playing`, async () => {
        const p = await player(driver);
        return p.songId === songId && p.isPlaying && p.position > 0.2;
      }, timeoutMs);
    const press = (...keys) => driver.actions().sendKeys(...keys).perform();
    const pressBack = () => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    /** Tab (or Shift+Tab) until focus is on `css`; answers how many presses it took. */
    async function tabTo(css, { back = false, most = 80 } = {}) {
      for (let n = 1; n <= most; n++) {
        await (back ? pressBack() : press(Key.TAB));
        const now = await focusNow(driver, css);
        if (now.matches) {
          assert.ok(now.ring, `no focus ring on ${now.name}`);
          return n;
        }
      }
      throw new Error(`${css} not reached in ${most} presses`);
    }

    // ---- today's card, Enter
    const toCard = await tabTo(".next-service");
    assert.ok(toCard <= 6, `${toCard} presses to the side bar's card`);
    writeFileSync(CARD_SHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
    await press(Key.ENTER);
    await waitFor("the editor", async () => (await driver.executeScript("return location.pathname")) === `/services/${made.id}`);
    await waitFor("the header", () => driver.executeScript(`return !!document.querySelector(".service-play-all")`), 10_000);

    // ---- "Tocar tudo", right after "Voltar": focus went into the screen
    assert.equal(await tabTo(".service-play-all"), 2);
    await press(Key.ENTER);
    await playing(made.songs[0], 15_000);
    assert.deepEqual((await player(driver)).queue, made.songs);

    // ---- the mini player's play/pause: Space pauses and resumes
    await tabTo('.mini-player button[title="Play/Pause (Espaço)"]');
    writeFileSync(BAR_SHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
    await press(Key.SPACE);
    await waitFor("the pause", async () => {
      const p = await player(driver);
      return !p.isPlaying && p.audio.paused;
    });
    const pausedAt = (await player(driver)).audio.currentTime;
    await press(Key.SPACE);
    await waitFor("the resume", async () => {
      const p = await player(driver);
      return p.isPlaying && !p.audio.paused && p.audio.currentTime > pausedAt;
    });

    // ---- next song, from the bar's next button
    assert.equal(await tabTo('.mini-player button[title^="Próxima"]'), 1);
    await press(Key.ENTER);
    await playing(made.songs[1], 10_000);

    // ---- back on play/pause, Space pauses (once: the button's own press, not also a shortcut)
    assert.equal(await tabTo('.mini-player button[title="Play/Pause (Espaço)"]', { back: true }), 1);
    await press(Key.SPACE);
    await waitFor("the pause", async () => {
      const p = await player(driver);
      return !p.isPlaying && p.audio.paused;
    });
    const state = await player(driver);
    assert.equal(state.songId, made.songs[1]);
  });
});
