// axe-core over every screen and dialog of the real window, in one launch
// walked in order: sign-in, church choice, library (with songs, and a search
// that finds none), the song card's menu and its confirmation, the song
// editor, the ministries and one ministry, the services list, a service
// card's menu, the service form, the service editor with its missing-song
// banner, its menus, dialogs and the merge question, the update notice (the
// application runs from an installed 0.6.0 directory, a signed 0.7.0 is
// published), the add-song dialog in each of its stages, the toasts, the mini
// player and the expanded player with its queue. Every rule of every impact
// must pass, but for the few elements listed below with the reason.
//
// axe's source is run as the driver's script call itself: the page's script
// policy refuses inline script elements and eval.
//
// With HARMONELA_SHOTS set to a folder, the screens are also photographed
// there at 1280×800 and 900×600.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { launchApp, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { bundle } from "./release.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { DEMO, startStandIn } from "./standin.mjs";
import { TONE, ytDlpStandIn } from "./ytdlp.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const build = join(repo, "build/test");
const KEYS = join(repo, "tests/e2e/fixtures/release-keys");
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SHOTS = process.env.HARMONELA_SHOTS ?? null;
const CHURCH = "Igreja Esperança";

// Rules that are wrong for one element, each with the element and why.
const EXCEPTIONS = [
  // The overlay scroll thumb stands for the scroll position of an element
  // that is inside a landmark (the content, a list, a dialog); it lives in
  // the page's top layer so that no clipping parent hides it, and a
  // landmark around it would name a second place for the same content.
  { rule: "region", selector: ".custom-scroll-thumb" },
  // An action menu (and its inline question) is a popup of its trigger,
  // which sits in a landmark and says so (aria-haspopup, aria-expanded); it
  // is drawn above everything, outside the trigger's clipping lists.
  { rule: "region", selector: ".action-menu, .action-menu *" },
  // A tooltip describes the element under the pointer (aria-describedby),
  // in the top layer above everything, outside any landmark or dialog.
  { rule: "region", selector: "[role=tooltip]" },
];

/** XPath literal for a text without both quote kinds. */
const lit = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);

describe("accessibility under axe-core", { timeout: 600_000 }, () => {
  let backend;
  let work;
  let app;
  let driver;
  const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 400 });
  const results = [];

  before(async () => {
    for (const program of ["harmonela_desktop", "harmonela_desktop_next"])
      if (!existsSync(join(build, program))) throw new Error(`not built: build/test/${program}`);
    backend = await startStandIn();
    work = mkdtempSync(join(tmpdir(), "harmonela-axe-"));
    const installed = bundle(join(work, "0.6.0"), join(build, "harmonela_desktop"), "0.6.0");
    bundle(join(work, "0.7.0"), join(build, "harmonela_desktop_next"), "0.7.0");
    execFileSync(join(repo, "scripts/publish-release"), ["0.7.0"], {
      env: { ...process.env, HARMONELA_BUNDLE: join(work, "0.7.0"), HARMONELA_BACKEND_DIR: backend.dir, HARMONELA_RELEASE_KEYS: KEYS },
      encoding: "utf8",
    });
    app = await launchApp({ binary: join(installed, "harmonela_desktop"), beforeLaunch: ytdlp.install });
    driver = app.driver;
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await dataHooksReady(driver);
  });

  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
    await backend?.stop();
    stopDisplay();
  });

  // ---------------------------------------------------------------- helpers

  const path = () => driver.executeScript("return location.pathname");

  async function go(to) {
    await inPage(driver, "return t.navigate(args[0]);", to);
    await waitFor(`the path ${to}`, async () => (await path()) === to);
  }

  const shown = (xpath) => driver.findElements(By.xpath(xpath));

  // A wait that runs out says what the page showed and logged.
  async function one(xpath, what = xpath, timeoutMs = 15_000) {
    try {
      return await waitFor(what, async () => {
        for (const el of await shown(xpath)) if (await el.isDisplayed()) return el;
        return null;
      }, timeoutMs);
    } catch (e) {
      const text = await driver.executeScript("return location.pathname + ': ' + document.body.innerText").catch(() => "");
      const lines = await inPage(driver, "return t.console.map((e) => e.level + ' ' + e.text);").catch(() => []);
      throw new Error(`${e.message}\n-- shown: ${text.slice(0, 1500)}\n-- console:\n${lines.slice(-15).join("\n")}`);
    }
  }

  const gone = (xpath, what) => waitFor(what, async () => (await shown(xpath)).length === 0, 10_000);
  const button = (text, scope = "") => one(`${scope}//button[normalize-space()=${lit(text)}]`, `the button ${text}`);
  const bySelector = (selector, what = selector) =>
    waitFor(what, async () => {
      for (const el of await driver.findElements(By.css(selector))) if (await el.isDisplayed()) return el;
      return null;
    }, 15_000);

  async function escape() {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
  }

  const closeDialog = async () => (await bySelector("[role=dialog] .dialog-close", "the dialog's close button")).click();

  /** Runs axe on the whole page as it stands; records what failed under `name`. */
  async function check(name) {
    // Animations settled: a panel fading in is measured at its full colours
    // (endless ones, the spinners, are left to run).
    await sleep(450);
    await waitFor("the animations' end", () =>
      driver.executeScript(
        `return document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity);`,
      ),
    5_000);
    // The source is the script's own text: the policy refuses eval too.
    if (!(await driver.executeScript("return typeof window.axe === 'object'"))) await driver.executeScript(AXE);
    const out = await driver.executeAsyncScript(
      `const [exceptions, done] = arguments;
       axe.run(document, { resultTypes: ["violations"] }).then((r) => {
         const kept = [];
         for (const v of r.violations) {
           const nodes = v.nodes.filter((n) => {
             const el = document.querySelector(n.target[0]);
             return !exceptions.some((x) => x.rule === v.id && el && el.matches(x.selector));
           });
           if (nodes.length) kept.push({ id: v.id, impact: v.impact, help: v.help,
             nodes: nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 200), why: n.failureSummary })) });
         }
         done({ kept });
       }, (e) => done({ error: String(e) }));`,
      EXCEPTIONS,
    );
    if (out.error) throw new Error(`axe on ${name}: ${out.error}`);
    results.push({ name, violations: out.kept });
    if (SHOTS) await photograph(name);
    return out.kept;
  }

  // The window is at 1280×800 throughout. The picture is grabbed from the X
  // display: the driver's own screenshot waits for a frame that a still page
  // never presents in this rendering mode.
  async function photograph(name) {
    mkdirSync(SHOTS, { recursive: true });
    const file = join(SHOTS, name.replace(/[^a-z0-9]+/gi, "-").toLowerCase());
    const shoot = async (size) => {
      const { x, y, width, height } = await driver.manage().window().getRect();
      execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${width}x${height}`,
        "-i", `${app.display}+${x},${y}`, "-frames:v", "1", `${file}-${size}.png`]);
    };
    await shoot("1280x800");
    await driver.manage().window().setRect({ width: 900, height: 600 });
    await sleep(300);
    await shoot("900x600");
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await sleep(300);
  }

  const summary = (list) =>
    list
      .map((r) => `${r.name}:\n` + r.violations.map((v) => `  ${v.id} (${v.impact}) ${v.help}\n` + v.nodes.map((n) => `    ${n.target}  ${n.html}\n      ${n.why.replace(/\n/g, "\n      ")}`).join("\n")).join("\n"))
      .join("\n");

  async function openCardMenu(card) {
    await driver.actions({ async: true }).move({ origin: card }).perform();
    await card.findElement(By.xpath(".//button[@aria-label='Mais ações']")).click();
    return one("//*[@role='menu']", "the open menu");
  }

  async function searchLibrary(text) {
    const field = await one("//input[@placeholder='Buscar por título ou artista…']", "the search field");
    await driver.executeScript("arguments[0].focus(); arguments[0].select();", field);
    await field.sendKeys(Key.BACK_SPACE, text);
  }

  // ------------------------------------------------------------------ walk

  test("every screen and dialog passes every rule", async () => {
    // ---- sign-in and church choice, through the screens
    await waitFor("the sign-in screen", async () => (await path()) === "/login", 20_000);
    await one("//input[@name='email']", "the e-mail field");
    await check("sign-in");
    await (await one("//input[@name='email']")).sendKeys(DEMO.email);
    await (await one("//input[@name='password']")).sendKeys(DEMO.password);
    await (await one("//button[@type='submit']")).click();
    await waitFor("the church choice", async () => (await path()) === "/org", 20_000);
    await button(CHURCH);
    await check("church choice");
    await (await button(CHURCH)).click();
    await one("//div[@data-song-id]", "the library's songs", 30_000);
    const orgId = await inPage(driver, "return t.getOrgId();");
    // The update's offer comes 5 s after the frame, fading in over whatever
    // screen is shown: waited for here, so no later scan meets it half drawn.
    await one("//*[contains(@class,'update-notice-title')][normalize-space()='Nova versão 0.7.0 disponível']", "the update's offer", 30_000);

    // ---- library
    await check("library");
    await searchLibrary("nada com este nome");
    await one("//*[normalize-space()='Nenhuma música encontrada']", "the empty search");
    await check("library, a search that finds none");
    await searchLibrary("Galileu");
    const card = await one("//div[@data-song-id][.//*[normalize-space()='Galileu']]", "the card of Galileu");
    await openCardMenu(card);
    await check("song card menu");
    await (await one("//*[@role='menu']//*[@role='menuitem'][contains(normalize-space(), 'Excluir da biblioteca')]")).click();
    await one("//*[@role='alertdialog'][contains(normalize-space(), 'Excluir esta música da biblioteca?')]", "the inline confirmation");
    await check("song card menu, the confirmation");
    await escape();
    await gone("//*[contains(@class, 'action-menu')][@role]", "the menu to close");
    await openCardMenu(await one("//div[@data-song-id][.//*[normalize-space()='Galileu']]"));
    await (await one("//*[@role='menu']//*[@role='menuitem'][contains(normalize-space(), 'Editar')]")).click();
    const editor = "//*[@role='dialog'][.//*[contains(normalize-space(), 'Editar música')]]";
    await one(editor, "the song editor");
    await check("song editor");
    await escape();
    await gone(editor, "the song editor to close");

    // ---- ministries
    await go("/ministries");
    const ministry = await one("//a[contains(@class,'ministry-card')][.//span[normalize-space()='Louvor']]", "the ministries grid");
    await check("ministries");
    await ministry.click();
    await one("//header[contains(@class,'ministry-header')]", "the ministry");
    await one("//*[contains(@class,'ministry-songs')]//*[contains(@class,'song-title')]", "the ministry's songs");
    await check("a ministry");

    // ---- services list, a card's menu, the form
    await go("/services");
    await bySelector(".services-new", "the services list");
    await check("services list");
    const serviceCard = await bySelector("[data-service-id]", "a service card");
    await driver.actions({ async: true }).move({ origin: serviceCard }).perform();
    await (await serviceCard.findElement(By.css(".action-menu-trigger"))).click();
    await one("//*[@role='menu']", "the service card's menu");
    await check("service card menu");
    await escape();
    await gone("//*[@role='menu']", "the menu to close");
    await (await bySelector(".services-new")).click();
    await bySelector(".service-form input[type=text]", "the service form");
    await check("service form");
    await closeDialog();
    await gone("//*[@role='dialog']", "the form to close");

    // ---- service editor: a service three weeks ahead (out of the week's
    // automatic downloads), two free-named sections of the same name, songs
    // not on this computer
    const songs = await inPage(
      driver,
      `return t.dbSelect("SELECT id, title, artist, thumbnail_url, duration_seconds FROM songs WHERE org_id = ? ORDER BY title", [args[0]]);`,
      orgId,
    );
    const start = new Date(Date.now() + 21 * 86_400_000);
    start.setHours(19, 0, 0, 0);
    const serviceId = await inPage(
      driver,
      `const [orgId, at, end, songs] = args;
       const call = async (name, params) => {
         const { data, error } = await t.supabase.rpc(name, params);
         if (error) throw new Error(name + ": " + error.message);
         if (data && data.ok === false) throw new Error(name + ": " + data.error);
         return data;
       };
       const made = await call("create_playlist", { p_org_id: orgId, p_name: "Culto de acessibilidade", p_scheduled_at: at, p_scheduled_end: end });
       const sections = [crypto.randomUUID(), crypto.randomUUID()];
       for (const [i, song] of songs.entries())
         await call("add_song_to_playlist", { p_playlist_id: made.id, p_song_id: song, p_section_id: sections[i % 2], p_group_id: null, p_section_label: "Extra" });
       await t.syncOrg(orgId);
       return made.id;`,
      orgId,
      start.toISOString(),
      new Date(start.getTime() + 2 * 3_600_000).toISOString(),
      songs.slice(-4).map((s) => s.id),
    );
    await go(`/services/${serviceId}`);
    await bySelector(".missing-banner-title", "the missing-song banner");
    await check("service editor with the missing-song banner");
    // What each opener shows, looked at, then closed.
    for (const [name, opener, shows, close, closed] of [
      ["service editor menu", ".service-actions .action-menu-trigger", "[role=menu]", escape, "//*[@role='menu']"],
      ["section menu", ".section-header .action-menu-trigger", "[role=menu]", escape, "//*[@role='menu']"],
      ["add a song to a section", ".section-add-song", ".add-song-dialog .add-song-row", closeDialog, "//*[@role='dialog']"],
      ["new section", ".service-add-section", "[role=dialog]", closeDialog, "//*[@role='dialog']"],
    ]) {
      await (await bySelector(opener, `the opener of ${name}`)).click();
      await bySelector(shows, name);
      await check(name);
      await close();
      await gone(closed, `${name} to close`);
    }
    // The second section dropped back in its place: its neighbour has the same name.
    const grips = await driver.findElements(By.css(".section-block:not(.draft) .section-grip"));
    const second = await (await driver.findElements(By.css(".section-block:not(.draft)")))[1].getRect();
    await driver
      .actions({ async: true })
      .move({ origin: grips[1] })
      .press()
      .move({ origin: grips[1], y: 8, duration: 100 })
      .move({ x: Math.round(second.x + 40), y: Math.round(second.y + 6), duration: 300 })
      .pause(150)
      .release()
      .perform();
    await one("//*[@role='dialog'][.//*[normalize-space()='Fundir seções?']]", "the merge question");
    await check("merge question");
    await (await button("Cancelar", "//*[@role='dialog']")).click();
    await gone("//*[@role='dialog']", "the merge question to close");

    // ---- the update notice: offered 5 s after the frame came, long passed
    await one("//*[contains(@class,'update-notice-title')][normalize-space()='Nova versão 0.7.0 disponível']", "the update's offer", 30_000);
    await check("update notice, the offer");
    await (await button("Atualizar agora", "//*[contains(@class,'update-notice')]")).click();
    await one("//*[contains(@class,'update-notice-title')][normalize-space()='Pronto pra atualizar']", "the restart card", 60_000);
    await check("update notice, ready to restart");
    await (await button("Depois", "//*[contains(@class,'update-notice')]")).click();

    // ---- the add-song dialog, each stage
    await go("/library");
    await (await button("Adicionar")).click();
    const field = await one("//input[@placeholder='Nome da música ou artista…']", "the dialog's search field");
    await check("add song, search");
    await field.sendKeys("acessibilidade");
    await waitFor("the results", () => driver.executeScript(`return document.querySelectorAll(".add-song-result").length > 0`), 20_000);
    await check("add song, results");
    await (await button("Colar URL")).click();
    await check("add song, pasted link");
    await (await button("Buscar")).click();
    const again = await one("//input[@placeholder='Nome da música ou artista…']");
    await again.sendKeys("acessibilidade");
    const result = await bySelector(".add-song-result-main", "a result");
    await result.click();
    await one("//*[normalize-space()='Confirmar música']", "the confirm step");
    await check("add song, confirm");
    await (await button("Baixar música")).click();
    await one("//*[@role='progressbar']", "the download step");
    await check("add song, downloading");
    await one("//*[normalize-space()='Música adicionada!']", "the done step", 60_000);
    await check("add song, done");
    await escape();
    await gone("//*[contains(@class,'add-song')]", "the dialog to close");

    // ---- toasts, one of each kind
    await inPage(driver, `t.showToast("success", "Culto salvo"); t.showToast("error", "Não foi possível salvar", "Tente novamente."); t.showToast("info", "Sincronizando", "A biblioteca será atualizada."); return true;`);
    await bySelector(".toast", "the toasts");
    await check("toasts");
    for (const close of await driver.findElements(By.css(".toast-close"))) await close.click();
    await gone("//*[@class='toast']", "the toasts to go");

    // ---- the player: downloaded songs played as a queue
    const audio = join(app.appLocalData, "audio");
    mkdirSync(audio, { recursive: true });
    const queue = songs.slice(0, 3);
    for (const s of queue) copyFileSync(TONE, join(audio, `${s.id}.m4a`));
    const outcome = await inPage(driver, "return t.playSong(args[0], { playlist: null, songs: args[1], position: 0 });", queue[0], queue);
    assert.equal(outcome, "started");
    await bySelector(".mini-player", "the mini player");
    // The song is told to a screen reader as it starts.
    const told = () => driver.executeScript(`return document.querySelector("[data-testid=player-announcer]")?.textContent ?? null`);
    await waitFor("the song announced", async () => (await told()) === `Tocando: ${queue[0].title}, ${queue[0].artist}`);
    await check("mini player");
    await (await bySelector(".mini-thumb")).click();
    await bySelector(".player-expanded", "the expanded player");
    await check("expanded player");
    await (await bySelector(".expanded-queue-button")).click();
    await bySelector(".queue-panel.open", "the queue");
    await check("expanded player, the queue");

    const failed = results.filter((r) => r.violations.length > 0);
    assert.equal(failed.length, 0, `\n${summary(failed)}`);
  });
});
