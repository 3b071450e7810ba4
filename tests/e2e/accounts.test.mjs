// Sign-in and organisation onboarding in the real application, against the
// local stand-in of the backend on the test build's address (127.0.0.1:54321).
//
// One application session runs the whole story in order: a new account (the
// stand-in without e-mail confirmation) creates its church and lands in the
// library with the sync done; it signs out; the demo member is refused with a
// wrong password (told in Portuguese, the service's words in the log), signs
// in, passes the organisation screen although one is stored, is refused with
// an unknown, a switched-off and an expired code and with its own church's
// code, and joins another church with its code. Last, with the stand-in
// stopped a sign-in says the server cannot be reached; the stand-in is then
// started again with confirmation on and a new sign-up is told to confirm.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { launchApp, pageInvoke, sleep, stopDisplay, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const PORT = 54321;
const BACKEND = `http://127.0.0.1:${PORT}`;
const KEY = "sb_publishable_harmonela_local_dev";
const DEMO = { email: "demo@harmonela.local", password: "harmonela123" };
const DB = "sqlite:harmonela.db";
const ESPERANCA = "5e0d0000-0000-4000-8000-0000000000e1";

function portBusy() {
  return new Promise((res) => {
    const s = connect(PORT, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      res(true);
    });
    s.once("error", () => res(false));
  });
}

// The stand-in of this file: its own data folder, always on the app's port.
let backendDir = null;
async function backend(command, env = {}) {
  const bin = join(repo, "build/test/backend/local/harmonela_backend_local");
  await run(join(repo, "scripts/backend"), command, {
    env: {
      ...process.env,
      HARMONELA_BACKEND_DIR: backendDir,
      HARMONELA_BACKEND_PORT: String(PORT),
      ...(existsSync(bin) ? { HARMONELA_BACKEND_BIN: bin } : {}),
      ...env,
    },
    timeout: 240_000,
  });
}

async function path(driver) {
  return driver.executeScript("return location.pathname");
}

async function waitPath(driver, expected, timeoutMs = 20_000) {
  try {
    await waitFor(`path ${expected}`, async () => (await path(driver)) === expected, timeoutMs);
  } catch (e) {
    // What the screen said instead helps more than the time-out alone.
    throw new Error(`${e.message}; shown ${await shown(driver)}`);
  }
}

// The path, the screen's text and the console lines the test build keeps.
async function shown(driver) {
  return driver
    .executeScript(
      `return location.pathname + ": " + document.body.innerText + "\nconsole: " +
         JSON.stringify((window.__harmonelaTest || {}).console || [])`,
    )
    .catch(() => "");
}

async function button(driver, text) {
  try {
    return await waitFor(`button "${text}"`, async () => {
      const found = await driver.findElements(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`));
      for (const b of found) if (await b.isDisplayed()) return b;
      return null;
    });
  } catch (e) {
    throw new Error(`${e.message}; shown ${await shown(driver)}`);
  }
}

async function type(driver, css, text) {
  const el = await waitFor(css, async () => (await driver.findElements(By.css(css)))[0]);
  await el.clear();
  await el.sendKeys(text);
}

async function alertText(driver) {
  return waitFor("a message", async () => {
    const alerts = await driver.findElements(By.css("[role=alert]"));
    for (const a of alerts) {
      const t = (await a.getText()).trim();
      if (t) return t;
    }
    return null;
  });
}

async function consoleLines(driver) {
  return driver.executeScript("return ((window.__harmonelaTest || {}).console || []).map((e) => e.text)");
}

async function lastSync(driver, orgId) {
  const r = await pageInvoke(driver, "db.select", {
    db: DB,
    query: "SELECT value FROM sync_metadata WHERE key = ?",
    values: [`last_sync_${orgId}`],
  });
  if (!r.ok) return null;
  const rows = JSON.parse(r.text);
  return rows[0]?.value ?? null;
}

async function cachedSongs(driver, orgId) {
  const r = await pageInvoke(driver, "db.select", {
    db: DB,
    query: "SELECT count(*) AS n FROM songs WHERE org_id = ?",
    values: [orgId],
  });
  return r.ok ? JSON.parse(r.text)[0].n : -1;
}

const storedOrg = (driver) => driver.executeScript("return localStorage.getItem('harmonela_org_id')");

async function signUpInPage(driver, name, email) {
  await waitPath(driver, "/login");
  if ((await driver.findElements(By.css("input[name=name]"))).length === 0) {
    await (await button(driver, "Criar conta")).click();
  }
  await type(driver, "input[name=name]", name);
  await type(driver, "input[name=email]", email);
  await type(driver, "input[name=password]", "senha-forte-1");
  await (await driver.findElement(By.css("button[type=submit]"))).click();
}

describe("accounts against the stand-in", { timeout: 600_000 }, () => {
  let app;
  let started = false;

  before(async () => {
    // Another suite may hold the port with its own stand-in: wait for it.
    const end = Date.now() + 300_000;
    while (await portBusy()) {
      if (Date.now() > end) throw new Error(`port ${PORT} stayed busy`);
      await sleep(1000);
    }
    backendDir = mkdtempSync(join(tmpdir(), "harmonela-accounts-"));
    // Under root the cluster runs as postgres, who must be able to enter it.
    chmodSync(backendDir, 0o711);
    await backend(["start", "--demo"]);
    started = true;
    app = await launchApp({
      beforeLaunch: ({ env }) => {
        // No session bus under Xvfb: without an address GLib would autolaunch
        // one, and a keyring daemon started there waits on an unanswerable
        // prompt, so storing the session would hang. A dead address makes
        // the secret store fall back to its file at once.
        env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(env.HOME, "no-session-bus")}`;
      },
    });
  });

  after(async () => {
    await app?.close();
    stopDisplay();
    if (started) await backend(["stop"]).catch(() => {});
    if (backendDir) rmSync(backendDir, { recursive: true, force: true });
  });

  test("a new account creates its church and lands in the library with the sync done; then signs out", async () => {
    const { driver } = app;
    await waitPath(driver, "/login");
    const email = `nova-${Date.now()}@igreja.local`;
    await signUpInPage(driver, "  maria  DA silva ", email);
    await waitPath(driver, "/org");
    await (await button(driver, "Criar organização")).click();
    await type(driver, "input[placeholder='Nome da organização']", "Igreja da Paz");
    await (await button(driver, "Criar")).click();
    await waitPath(driver, "/library");
    const orgId = await storedOrg(driver);
    assert.match(orgId, /^[0-9a-f-]{36}$/);
    await waitFor("the sync of the new church", async () => (await lastSync(driver, orgId)) !== null);

    // The backend knows the church, its owner and the member's name.
    const token = await fetch(`${BACKEND}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: KEY, "Content-Type": "application/json" },
      body: JSON.stringify({ email, password: "senha-forte-1" }),
    }).then((r) => r.json());
    assert.equal(token.user.user_metadata.name, "Maria da Silva");
    const orgs = await fetch(`${BACKEND}/rest/v1/organizations?select=id,name,owner_id&id=eq.${orgId}`, {
      headers: { apikey: KEY, Authorization: `Bearer ${token.access_token}` },
    }).then((r) => r.json());
    assert.deepEqual(orgs, [{ id: orgId, name: "Igreja da Paz", owner_id: token.user.id }]);

    await (await button(driver, "Sair")).click();
    await waitPath(driver, "/login");
  });

  test("the demo member: a wrong password is told in Portuguese; signing in passes /org; refused codes say why; joining by code", async () => {
    const { driver } = app;
    await waitPath(driver, "/login");
    // The organisation of the previous account is still stored.
    const before = await storedOrg(driver);
    assert.ok(before);
    if ((await driver.findElements(By.css("input[name=name]"))).length > 0) {
      await (await button(driver, "Fazer login")).click();
    }

    // The service's words (checked here so that a change in them shows).
    const refusal = await fetch(`${BACKEND}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: KEY, "Content-Type": "application/json" },
      body: JSON.stringify({ email: DEMO.email, password: "errada" }),
    }).then((r) => r.json());
    assert.equal(refusal.error_code, "invalid_credentials");

    await type(driver, "input[name=email]", DEMO.email);
    await type(driver, "input[name=password]", "errada");
    await (await driver.findElement(By.css("button[type=submit]"))).click();
    assert.equal(await alertText(driver), "E-mail ou senha incorretos. Confira os dois e tente novamente.");
    assert.equal(await path(driver), "/login");
    assert.ok(
      (await consoleLines(driver)).some((l) => l.startsWith("[Login] entrar falhou:") && l.includes(refusal.msg)),
      "the service's words in the log",
    );

    await type(driver, "input[name=password]", DEMO.password);
    await (await driver.findElement(By.css("button[type=submit]"))).click();
    await waitPath(driver, "/org");
    // The demo member's own church is listed.
    await button(driver, "Igreja Esperança");

    // The demo member owns Igreja Esperança, so it can hand out codes there:
    // one that expired a minute ago and one switched off.
    const demo = await fetch(`${BACKEND}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: KEY, "Content-Type": "application/json" },
      body: JSON.stringify(DEMO),
    }).then((r) => r.json());
    const codes = await fetch(`${BACKEND}/rest/v1/org_invite_codes`, {
      method: "POST",
      headers: { apikey: KEY, Authorization: `Bearer ${demo.access_token}`, "Content-Type": "application/json" },
      body: JSON.stringify([
        { code: "VENCIDO26", org_id: ESPERANCA, expires_at: new Date(Date.now() - 60_000).toISOString(), is_active: true },
        { code: "DESLIGADO26", org_id: ESPERANCA, expires_at: null, is_active: false },
      ]),
    });
    assert.equal(codes.status, 201, await codes.text());

    await (await button(driver, "Entrar com código")).click();
    const CODE_FIELD = "input[placeholder='Código de convite']";
    // Neighbours differ, so a message left from the previous try never passes for the next.
    for (const [typed, message] of [
      ["naoexiste", "Código inválido ou expirado."],
      ["vencido26", "Este código expirou."],
      ["desligado26", "Código inválido ou expirado."],
      // A member already: nothing is written and the join is refused.
      ["esperanca26", "Erro ao entrar na organização."],
    ]) {
      await type(driver, CODE_FIELD, typed);
      await (await button(driver, "Entrar")).click();
      await waitFor(`"${message}" for ${typed}`, async () => (await alertText(driver)) === message);
      await waitFor("Entrar enabled again", async () => (await button(driver, "Entrar")).isEnabled());
      assert.equal(await path(driver), "/org");
      assert.equal(await storedOrg(driver), before, "nothing stored after a refused join");
    }
    const code = await waitFor("code field", async () => (await driver.findElements(By.css(CODE_FIELD)))[0]);
    await code.clear();
    await code.sendKeys("alianca26");
    assert.equal(await code.getAttribute("value"), "ALIANCA26");
    await (await button(driver, "Entrar")).click();
    await waitPath(driver, "/library");
    const joined = await storedOrg(driver);
    assert.notEqual(joined, before);
    assert.equal(joined, "5e0d0000-0000-4000-8000-0000000000a1");
    await waitFor("the joined church's songs in the cache", async () => (await cachedSongs(driver, joined)) > 0);
    assert.ok(await lastSync(driver, joined));

    await (await button(driver, "Sair")).click();
    await waitPath(driver, "/login");
  });

  test("with the stand-in stopped a sign-in says the server is out of reach; with confirmation on, a sign-up is asked to confirm", async () => {
    const { driver } = app;
    await backend(["stop"]);
    await waitPath(driver, "/login");
    if ((await driver.findElements(By.css("input[name=name]"))).length > 0) {
      await (await button(driver, "Fazer login")).click();
    }
    await type(driver, "input[name=email]", DEMO.email);
    await type(driver, "input[name=password]", DEMO.password);
    await (await driver.findElement(By.css("button[type=submit]"))).click();
    assert.equal(
      await alertText(driver),
      "Não foi possível conectar ao servidor. Verifique sua conexão com a internet e tente novamente.",
    );
    assert.equal(await path(driver), "/login");
    // The host's own words stay in the log.
    assert.ok(
      (await consoleLines(driver)).some((l) => l.startsWith("[Login] entrar falhou:") && l.includes(`port ${PORT}`)),
      `the transport's words in the log: ${JSON.stringify(await consoleLines(driver))}`,
    );

    await backend(["start"], { HARMONELA_CONFIRM_EMAIL: "1" });
    await signUpInPage(driver, "joão y maria", `confirma-${Date.now()}@igreja.local`);
    assert.equal(await alertText(driver), "Verifique seu e-mail para confirmar a conta.");
    assert.equal(await path(driver), "/login");
    assert.equal(await (await driver.findElement(By.css("input[name=name]"))).getAttribute("value"), "João y Maria");
  });
});
