// The library and the ministries in the real application against the
// stand-in: a song edited in the editor changes in the library and moves
// between ministry screens; a song deleted from its card's menu leaves the
// library and the backend; a ministry is created, renamed, recoloured and
// deleted while its songs stay. Then, on the same home with the network cut,
// every control that changes shared data is disabled with "Sem conexão" while
// a downloaded song plays. Screenshots of the library, an open song menu and
// the ministries grid are left in /tmp for a look.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createClient } from "@supabase/supabase-js";
import { By, Key } from "selenium-webdriver";
import { launchApp, removeHome, stopDisplay, waitFor } from "./harness.mjs";
import { inPage, signInAndChoose } from "./hooks.mjs";
import { TONE } from "./playerSession.mjs";
import { BACKEND_URL, DEMO, KEY, startStandIn } from "./standin.mjs";

const CHURCH = "Igreja Esperança";
const SHOTS = {
  library: "/tmp/harmonela-library.png",
  menu: "/tmp/harmonela-library-menu.png",
  offlineMenu: "/tmp/harmonela-library-menu-offline.png",
  ministries: "/tmp/harmonela-ministries.png",
  detail: "/tmp/harmonela-ministry-detail.png",
  createDialog: "/tmp/harmonela-ministry-create.png",
  deleteDialog: "/tmp/harmonela-ministry-delete.png",
};

/** XPath literal for any text (titles hold apostrophes). */
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function lit(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

async function shot(driver, file) {
  writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
}

describe("library and ministries", { timeout: 900_000 }, () => {
  let backend;
  let app;
  let home;
  let driver;
  let orgId;
  let member; // the demo member's own client, to look at the backend

  before(async () => {
    backend = await startStandIn();
    member = createClient(BACKEND_URL, KEY, { auth: { persistSession: false, autoRefreshToken: false } });
    assert.equal((await member.auth.signInWithPassword(DEMO)).error, null);
    app = await launchApp({ keepHome: true });
    home = app.env;
    driver = app.driver;
    orgId = await signInAndChoose(driver, DEMO, CHURCH);
    await waitFor("the shell hooks", () => driver.executeScript("return window.__harmonelaTest?.shellReady === true"));
    await go("/library");
  });

  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    stopDisplay();
    await backend?.stop();
  });

  // ---------------------------------------------------------------- helpers

  const path = () => driver.executeScript("return location.pathname");

  async function go(to) {
    await inPage(driver, "return t.navigate(args[0]);", to);
    await waitFor(`the path ${to}`, async () => (await path()) === to);
  }

  const shown = (xpath) => driver.findElements(By.xpath(xpath));

  // A wait that runs out leaves a picture of the window and the page's console.
  async function waitOrShow(what, fn, timeoutMs) {
    try {
      return await waitFor(what, fn, timeoutMs);
    } catch (e) {
      await shot(driver, "/tmp/harmonela-library-failure.png").catch(() => {});
      const lines = await inPage(driver, "return t.console.map((e) => e.level + ' ' + e.text);").catch(() => []);
      throw new Error(`${e.message}\n-- page:\n${lines.slice(-20).join("\n")}`);
    }
  }

  async function one(xpath, what = xpath, timeoutMs = 10_000) {
    return waitOrShow(what, async () => (await shown(xpath))[0], timeoutMs);
  }

  const gone = (xpath, what) => waitOrShow(what, async () => (await shown(xpath)).length === 0, 10_000);

  const button = (text, scope = "") => one(`${scope}//button[normalize-space()=${lit(text)}]`, `the button ${text}`);

  const cardXPath = (title) =>
    `//div[@data-song-id][.//div[contains(@class,'song-title') and normalize-space()=${lit(title)}]]`;

  /** Replaces a field's text as typing over it would. */
  async function retype(field, text) {
    await driver.executeScript("arguments[0].focus(); arguments[0].select();", field);
    await field.sendKeys(Key.BACK_SPACE, text);
  }

  async function search(text) {
    const field = await one("//input[@placeholder='Buscar por título ou artista…']", "the search field");
    await retype(field, text);
  }

  /** The song's card in the library, found through the search (the list draws only the rows in view). */
  async function libraryCard(title) {
    if ((await path()) !== "/library") await go("/library");
    await search(title);
    return one(cardXPath(title), `the card of ${title}`);
  }

  async function openMenu(card) {
    await driver.actions({ async: true }).move({ origin: card }).perform();
    await card.findElement(By.xpath(".//button[@aria-label='Mais ações']")).click();
    return one("//*[@role='menu']", "the open menu");
  }

  const menuItem = (text) => one(`//*[@role='menu']//*[@role='menuitem'][contains(normalize-space(), ${lit(text)})]`, `the entry ${text}`);

  /** Names and counts of the ministries grid, as the cards read. */
  async function grid() {
    await waitFor("the ministries grid", async () => (await shown("//ul[contains(@class,'ministries-grid')]")).length > 0);
    return driver.executeScript(
      `return [...document.querySelectorAll(".ministry-card")].map((c) => ({
         name: c.querySelector(".ministry-card-name").textContent,
         count: c.querySelector(".ministry-card-count").textContent,
         color: c.querySelector(".ministry-tile").dataset.color }));`,
    );
  }

  /** The detail's heading, tile colour and song titles once the screen shows the ministry. */
  async function detail() {
    await one("//header[contains(@class,'ministry-header')]", "the ministry's header");
    return driver.executeScript(
      `return { name: document.querySelector(".ministry-header h1").textContent,
                color: document.querySelector(".ministry-header .ministry-tile").dataset.color,
                count: document.querySelector(".ministry-header p").textContent,
                songs: [...document.querySelectorAll(".ministry-songs .song-title")].map((e) => e.textContent) };`,
    );
  }

  async function openMinistry(name) {
    await go("/ministries");
    const card = await one(`//a[contains(@class,'ministry-card')][.//span[normalize-space()=${lit(name)}]]`, `the card of ${name}`);
    await card.click();
    await waitFor(`the detail of ${name}`, async () => (await detail()).name === name);
    return detail();
  }

  const ministryId = async (name) =>
    (await inPage(driver, "return t.dbSelect('SELECT id FROM groups WHERE org_id = ? AND name = ?', [args[0], args[1]]);", orgId, name))[0]?.id;

  // ------------------------------------------------------------------ tests

  test("a song edited in the editor changes in the library and moves between the ministries' lists", async () => {
    await one(cardXPath("Ressuscita-me"), "the library's newest song");
    await shot(driver, SHOTS.library);

    const card = await libraryCard("Raridade");
    await openMenu(card);
    await shot(driver, SHOTS.menu);
    await (await menuItem("Editar")).click();
    const dialog = "//*[@role='dialog'][.//*[contains(normalize-space(), 'Editar música')]]";
    await one(dialog, "the song editor");
    const title = await one(`${dialog}//label[normalize-space(span)='Título']//input`, "the title field");
    await retype(title, "Raridade (Ao Vivo)");
    await (await button("Louvor", dialog)).click();
    await (await button("Coral", dialog)).click();
    assert.equal(await (await button("Coral", dialog)).getAttribute("aria-pressed"), "true");
    assert.equal(await (await button("Louvor", dialog)).getAttribute("aria-pressed"), "false");
    await (await button("Salvar", dialog)).click();
    await gone(dialog, "the editor to close");

    await libraryCard("Raridade (Ao Vivo)");
    await search("Raridade");
    await waitFor("only the new title and the playback", async () => {
      const titles = await driver.executeScript(`return [...document.querySelectorAll(".song-title")].map((e) => e.textContent).sort();`);
      return JSON.stringify(titles) === JSON.stringify(["Raridade (Ao Vivo)", "Raridade (Playback)"]);
    });

    const coral = await openMinistry("Coral");
    assert.deepEqual(coral.songs, [
      "Aclame ao Senhor",
      "Grandioso És Tu (Instrumental)",
      "Porque Ele Vive (Instrumental)",
      "Preciso de Ti",
      "Raridade (Ao Vivo)",
      "Rude Cruz (Instrumental)",
    ]);
    assert.equal(coral.count, "6 músicas");
    const louvor = await openMinistry("Louvor");
    assert.ok(!louvor.songs.some((t) => t.startsWith("Raridade (Ao")), louvor.songs.join(", "));
    assert.ok(louvor.songs.includes("Raridade (Playback)"));

    const { data } = await member.from("songs").select("id, title").eq("title", "Raridade (Ao Vivo)").single();
    const links = await member.from("song_groups").select("group_id").eq("song_id", data.id);
    assert.deepEqual(links.data.map((l) => l.group_id), [await ministryId("Coral")]);
  });

  test("a song deleted from its card's menu leaves the library and the backend", async () => {
    const card = await libraryCard("Faz Chover");
    await openMenu(card);
    await (await menuItem("Excluir da biblioteca")).click();
    const confirmation = "//*[@role='alertdialog'][contains(normalize-space(), 'Excluir esta música da biblioteca?')]";
    await one(confirmation, "the confirmation");
    await (await button("Excluir", confirmation)).click();
    await gone(cardXPath("Faz Chover"), "the card to go");
    await one("//*[normalize-space()='Nenhuma música encontrada']", "the empty list");
    const left = await member.from("songs").select("id").eq("title", "Faz Chover");
    assert.deepEqual(left.data, []);
    const cached = await inPage(driver, "return t.dbSelect('SELECT id FROM songs WHERE title = ?', ['Faz Chover']);");
    assert.deepEqual(cached, []);
  });

  test("a ministry is created, renamed and recoloured, and deleted while its songs stay in the library", async () => {
    await go("/ministries");
    await (await button("Novo")).click();
    const dialog = "//*[@role='dialog'][.//*[normalize-space()='Novo ministério']]";
    const field = await one(`${dialog}//input[@placeholder='Ex: Ministério Infantil']`, "the name field");
    await field.sendKeys("  Ministério de Teste ");
    await (await one(`${dialog}//button[@aria-label='Rosa']`)).click();
    await shot(driver, SHOTS.createDialog);
    await (await button("Criar", dialog)).click();
    await gone(dialog, "the creation dialog to close");
    await waitFor("the new card", async () => (await grid()).some((c) => c.name === "Ministério de Teste"));
    const created = (await grid()).find((c) => c.name === "Ministério de Teste");
    assert.deepEqual(created, { name: "Ministério de Teste", count: "0 músicas", color: "pink" });
    assert.deepEqual(
      (await grid()).map((c) => c.name),
      ["Coral", "Infantil", "Jovens", "Louvor", "Ministério de Teste"],
    );
    await shot(driver, SHOTS.ministries);

    // Two songs put into it from another computer reach this one with the next sync.
    const id = await ministryId("Ministério de Teste");
    const { data: songs } = await member.from("songs").select("id, title").eq("org_id", orgId).in("title", ["Galileu", "Restitui"]);
    assert.equal(songs.length, 2);
    const linked = await member.from("song_groups").insert(songs.map((s) => ({ song_id: s.id, group_id: id })));
    assert.equal(linked.error, null);
    await inPage(driver, "await t.syncOrg(args[0]); return true;", orgId);

    let shownDetail = await openMinistry("Ministério de Teste");
    assert.deepEqual(shownDetail, { name: "Ministério de Teste", color: "pink", count: "2 músicas", songs: ["Galileu", "Restitui"] });
    await shot(driver, SHOTS.detail);

    await (await button("Editar")).click();
    const edit = "//*[@role='dialog'][.//*[normalize-space()='Editar ministério']]";
    const name = await one(`${edit}//input`, "the edit dialog's field");
    await retype(name, "Ministério Renomeado");
    await (await one(`${edit}//button[@aria-label='Ciano']`)).click();
    await (await button("Salvar", edit)).click();
    await gone(edit, "the edit dialog to close");
    shownDetail = await detail();
    assert.equal(shownDetail.name, "Ministério Renomeado");
    assert.equal(shownDetail.color, "cyan");
    const row = await member.from("groups").select("name, color_index").eq("id", id).single();
    assert.deepEqual(row.data, { name: "Ministério Renomeado", color_index: 5 });

    await (await button("Excluir")).click();
    const remove = "//*[@role='dialog'][.//*[normalize-space()='Excluir ministério?']]";
    await one(remove, "the delete dialog");
    await shot(driver, SHOTS.deleteDialog);
    const before = await driver.executeScript("return history.length");
    await (await button("Excluir", remove)).click();
    await waitFor("the list after the deletion", async () => (await path()) === "/ministries");
    assert.equal(await driver.executeScript("return history.length"), before, "the detail's entry was replaced");
    assert.deepEqual(
      (await grid()).map((c) => c.name),
      ["Coral", "Infantil", "Jovens", "Louvor"],
    );
    const onBackend = await member.from("groups").select("id").eq("id", id);
    assert.deepEqual(onBackend.data, []);
    for (const title of ["Galileu", "Restitui"]) await libraryCard(title);
  });

  test("with the network cut every remote control is disabled with Sem conexão while a downloaded song plays", async () => {
    const [galileu] = await inPage(driver, "return t.dbSelect('SELECT id FROM songs WHERE org_id = ? AND title = ?', [args[0], 'Galileu']);", orgId);
    await app.close();
    app = await launchApp({
      home,
      keepHome: true,
      network: "none",
      beforeLaunch: ({ appLocalData }) => {
        mkdirSync(join(appLocalData, "audio"), { recursive: true });
        copyFileSync(TONE, join(appLocalData, "audio", `${galileu.id}.m4a`));
      },
    });
    driver = app.driver;
    await waitFor("the frame", async () => (await shown("//*[contains(@class,'sidebar')]")).length > 0, 30_000);
    assert.equal(await driver.executeScript("return navigator.onLine"), false);

    const offline = async (el, what) => {
      assert.equal(await el.isEnabled(), false, `${what} is disabled`);
      assert.equal(await el.getAttribute("title"), "Sem conexão", `${what} says why`);
    };

    await offline(await button("Adicionar"), "Adicionar");
    await openMenu(await libraryCard("Galileu"));
    await offline(await menuItem("Editar"), "Editar");
    await offline(await menuItem("Excluir da biblioteca"), "Excluir da biblioteca");
    await shot(driver, SHOTS.offlineMenu);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await gone("//*[@role='menu']", "the menu to close");

    await go("/ministries");
    await offline(await button("Novo"), "Novo");
    await openMinistry("Louvor");
    await offline(await button("Editar"), "Editar ministério");
    await offline(await button("Excluir"), "Excluir ministério");

    // The tone lasts six seconds: started last, it is still playing while looked at.
    const card = await libraryCard("Galileu");
    await driver.actions({ async: true }).move({ origin: card }).perform();
    await (await one(`${cardXPath("Galileu")}//button[@aria-label='Tocar']`, "the play control")).click();
    const playing = await waitFor("the song to play", async () => {
      const s = await driver.executeScript("return window.__harmonelaTest.player()");
      return s.isPlaying && s.position > 0 ? s : null;
    });
    assert.equal(playing.songId, galileu.id);
    // The tint of the song that plays stays under the pointer: the hover
    // shade of the cards must not cover it.
    const background = () => driver.executeScript("return getComputedStyle(arguments[0]).backgroundColor", card);
    await sleep(400);
    const hovered = await background();
    await driver.actions({ async: true }).move({ origin: await button("Adicionar") }).perform();
    await sleep(400);
    assert.equal(hovered, await background(), "the playing card looks the same with the pointer on it and away");
    await offline(await button("Adicionar"), "Adicionar while playing");
    await waitFor("the position to advance", async () => {
      const s = await driver.executeScript("return window.__harmonelaTest.player()");
      return s.isPlaying && s.position >= playing.position + 0.5;
    }, 5_000);
  });
});
