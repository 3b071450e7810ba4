// Updates end to end: version 0.6.0 installed for a member by scripts/install
// into a home of its own, a signed 0.7.0 published by scripts/publish-release
// in the stand-in's app-releases bucket, the installed application started
// and signed in. A tampered archive is refused (the card goes); the genuine
// one is offered after 5 s, downloaded with its progress card, installed,
// and "Reiniciar agora" starts 0.7.0 from the installed path (the restarted
// window and a later start both read "v0.7.0").
//
// Both versions come from the test build: 0.7.0 is the same program linked
// with another version (harmonela_desktop_next), so no second build is made.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { attachApp, launchApp, makeHome, removeHome, stopDisplay, waitFor } from "./harness.mjs";
import { bundle } from "./release.mjs";
import { inPage, signInAndChoose } from "./hooks.mjs";
import { DEMO, startStandIn } from "./standin.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const build = join(repo, "build/test");
const KEYS = join(repo, "tests/e2e/fixtures/release-keys");

/** Signs the demo member in and opens the library with its organisation. */
async function signIn(driver) {
  await signInAndChoose(driver, DEMO);
  await inPage(driver, `t.navigate("/library");`);
}

// Every card title the notice shows, recorded in the page as it appears
// (the progress card of a local download may last a moment only).
const RECORD_TITLES = `
  window.__updateTitles = [];
  new MutationObserver(() => {
    const t = document.querySelector(".update-notice-title")?.textContent;
    const seen = window.__updateTitles;
    if (t && seen[seen.length - 1] !== t) seen.push(t);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });`;

const version = (driver) => driver.executeScript(`return document.querySelector(".app-version")?.textContent ?? null`);
const titles = (driver) => driver.executeScript("return window.__updateTitles ?? []");
const cardTitle = (driver) => driver.executeScript(`return document.querySelector(".update-notice-title")?.textContent ?? null`);

async function press(driver, label) {
  const buttons = await driver.findElements(By.css(".update-notice button"));
  for (const b of buttons) if ((await b.getText()).trim() === label) return b.click();
  throw new Error(`no button ${label}`);
}

/** Ids of the running programs whose executable is exactly `path` (a replaced one reads "(deleted)"). */
function runningFrom(path) {
  return readdirSync("/proc")
    .filter((p) => /^\d+$/.test(p))
    .filter((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === path;
      } catch {
        return false;
      }
    });
}

describe("updates", () => {
  let backend;
  let home;
  let work;
  let app;
  let installed;
  const publish = () =>
    execFileSync(join(repo, "scripts/publish-release"), ["0.7.0"], {
      env: { ...process.env, HARMONELA_BUNDLE: join(work, "0.7.0"), HARMONELA_BACKEND_DIR: backend.dir, HARMONELA_RELEASE_KEYS: KEYS },
      encoding: "utf8",
    });

  before(async () => {
    for (const program of ["harmonela_desktop", "harmonela_desktop_next"])
      if (!existsSync(join(build, program))) throw new Error(`not built: build/test/${program}`);
    backend = await startStandIn();
    work = mkdtempSync(join(tmpdir(), "harmonela-updates-"));
    bundle(join(work, "0.6.0"), join(build, "harmonela_desktop"), "0.6.0");
    bundle(join(work, "0.7.0"), join(build, "harmonela_desktop_next"), "0.7.0");
    home = makeHome();
    execFileSync(join(repo, "scripts/install"), [], {
      env: { ...process.env, XDG_DATA_HOME: home.XDG_DATA_HOME, HARMONELA_BUNDLE: join(work, "0.6.0") },
      encoding: "utf8",
    });
    installed = join(home.XDG_DATA_HOME, "harmonela/harmonela_desktop");
  });

  after(async () => {
    await app?.close();
    if (home) removeHome(home);
    if (work) rmSync(work, { recursive: true, force: true });
    await backend?.stop();
    stopDisplay();
  });

  test("the install lays out the application directory, the launcher entry and the icons", () => {
    const data = home.XDG_DATA_HOME;
    assert.equal(readFileSync(join(data, "harmonela/VERSION"), "utf8"), "0.6.0\n");
    const entryPath = join(data, "applications/com.harmonela.app.desktop");
    const entry = readFileSync(entryPath, "utf8");
    const lines = entry.split("\n");
    for (const line of [
      "Name=Harmonela",
      "Comment=Harmonela — church music player",
      // What the member reads in a Portuguese desktop.
      "Comment[pt_BR]=Player de músicas para equipes de louvor",
      "GenericName[pt_BR]=Player de músicas",
      "Keywords[pt_BR]=louvor;igreja;culto;música;músicas;player;repertório;",
      "Icon=com.harmonela.app",
      "StartupWMClass=com.harmonela.app",
      `Exec=${installed}`,
    ])
      assert.ok(lines.includes(line), `${line}\n---\n${entry}`);
    // Debian's validator accepts the entry as installed (a Version it does not know is an error).
    const check = spawnSync("desktop-file-validate", [entryPath], { encoding: "utf8" });
    assert.equal(check.error, undefined, "desktop-file-validate missing (package desktop-file-utils)");
    assert.equal(check.status, 0, check.stdout + check.stderr);
    for (const size of ["32x32", "128x128", "256x256"]) {
      const png = readFileSync(join(data, `icons/hicolor/${size}/apps/com.harmonela.app.png`));
      assert.equal(png.subarray(1, 4).toString(), "PNG", size);
      // Width in the PNG header.
      assert.equal(png.readUInt32BE(16), Number(size.split("x")[0]), size);
    }
  });

  test("a tampered archive is offered, refused after its download, and the card goes", async () => {
    publish();
    const bucket = join(backend.dir, "storage/app-releases");
    const manifest = JSON.parse(readFileSync(join(bucket, "latest.json"), "utf8"));
    assert.equal(manifest.version, "0.7.0");
    const archive = join(bucket, "releases/0.7.0", manifest.platforms["linux-x86_64"].url.split("/").pop());
    const bytes = readFileSync(archive);
    bytes[Math.floor(bytes.length / 2)] ^= 0x01;
    writeFileSync(archive, bytes);

    app = await launchApp({ binary: installed, home, keepHome: true });
    const { driver } = app;
    await signIn(driver);
    await driver.executeScript(RECORD_TITLES);
    const shownAt = Date.now();
    await waitFor("the offer", async () => (await cardTitle(driver)) === "Nova versão 0.7.0 disponível", 30_000);
    // The first check runs 5 s after the frame appears.
    assert.ok(Date.now() - shownAt >= 3_000, `offered after ${Date.now() - shownAt} ms`);
    await press(driver, "Atualizar agora");
    await waitFor("the card to go", async () => (await cardTitle(driver)) === null, 60_000);
    assert.equal((await titles(driver))[1], "Baixando 0.7.0…");
    const lines = await inPage(driver, "return t.console.map((e) => e.text);");
    assert.ok(
      lines.some((l) => l.startsWith("[updater] download falhou:") && l.includes("assinatura")),
      lines.join("\n"),
    );
    assert.ok(!(await titles(driver)).includes("Pronto pra atualizar"), (await titles(driver)).join(" | "));
    assert.equal(readFileSync(join(home.XDG_DATA_HOME, "harmonela/VERSION"), "utf8"), "0.6.0\n");
    await app.close();
    app = null;
  });

  test("the genuine archive: offer, progress, restart card, and the restart runs 0.7.0", async () => {
    publish();
    app = await launchApp({ binary: installed, home, keepHome: true });
    const { driver } = app;
    await signIn(driver);
    await driver.executeScript(RECORD_TITLES);
    await waitFor("the offer", async () => (await cardTitle(driver)) === "Nova versão 0.7.0 disponível", 30_000);
    const before = runningFrom(installed);
    assert.equal(before.length, 1, `one program runs from ${installed}`);
    await press(driver, "Atualizar agora");
    // On a time-out, say which cards came, what the last one reads and what
    // the updater logged, so a stalled download and a refused one can be
    // told apart.
    await waitFor("the restart card", async () => (await cardTitle(driver)) === "Pronto pra atualizar", 60_000).catch(async (e) => {
      const text = await driver.executeScript(`return document.querySelector(".update-notice")?.innerText ?? "(no notice)"`);
      const lines = await inPage(driver, "return t.console.map((e) => e.text);").catch(() => []);
      const updater = lines.filter((l) => l.startsWith("[updater]")).join(" / ") || "(nothing)";
      throw new Error(`${e.message}; cards: ${(await titles(driver)).join(" | ")}; last: ${text}; updater: ${updater}`);
    });
    assert.deepEqual(await titles(driver), ["Nova versão 0.7.0 disponível", "Baixando 0.7.0…", "Pronto pra atualizar"]);
    assert.equal(readFileSync(join(home.XDG_DATA_HOME, "harmonela/VERSION"), "utf8"), "0.6.0\n");

    await press(driver, "Reiniciar agora");
    // The same process starts the new executable at the installed path.
    await waitFor(
      "the restart into the new file",
      () => readFileSync(join(home.XDG_DATA_HOME, "harmonela/VERSION"), "utf8") === "0.7.0\n" && runningFrom(installed).includes(before[0]),
      60_000,
    );
    assert.equal(readdirSync(home.XDG_DATA_HOME).filter((n) => n.startsWith(".harmonela-update-")).length, 0);

    // The restarted window itself: the new program answers the driver's
    // inspector address again (kept in its environment), and its side bar,
    // still signed in, reads 0.7.0.
    // Waited for: the kernel names the new file as the process's program a
    // moment before its environment is in place, and read in between the
    // environment is empty.
    const target = await waitFor(
      "the driver's inspector address in the restarted program's environment",
      () =>
        readFileSync(`/proc/${before[0]}/environ`, "utf8")
          .split("\0")
          .find((l) => l.startsWith("WEBKIT_INSPECTOR_SERVER="))
          ?.slice("WEBKIT_INSPECTOR_SERVER=".length),
      10_000,
    );
    const restarted = await waitFor("a session with the restarted window", () => attachApp({ target, display: app.display }), 30_000);
    try {
      await waitFor("the restarted window's version line", async () => (await version(restarted.driver)) === "v0.7.0", 30_000);
    } finally {
      await restarted.close();
    }
    await app.close();

    // Started again from the launcher's path: 0.7.0 in the side bar.
    app = await launchApp({ binary: installed, home, keepHome: true });
    await waitFor("the version line", async () => (await version(app.driver)) === "v0.7.0", 30_000);
    await app.close();
    app = null;
  });

  test("the uninstall removes the application, its entry and icons, and keeps the member's data", () => {
    const data = home.XDG_DATA_HOME;
    execFileSync(join(repo, "scripts/install"), ["--uninstall"], { env: { ...process.env, XDG_DATA_HOME: data }, encoding: "utf8" });
    for (const gone of ["harmonela", "applications/com.harmonela.app.desktop", "icons/hicolor/32x32/apps/com.harmonela.app.png"])
      assert.ok(!existsSync(join(data, gone)), gone);
    // The database and settings of the sessions above stay.
    assert.ok(existsSync(join(data, "com.harmonela.app")));
  });
});
