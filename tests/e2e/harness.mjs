// Launches the real application under Xvfb through WebKitWebDriver and cleans
// up every process it started, even when a test fails.
//
//   const app = await launchApp();      // fresh HOME/XDG directories
//   await app.driver.getTitle();        // selenium-webdriver session
//   await app.close();
//
// A restart keeps the home: the first session passes `keepHome: true`, the
// second `home: first.env` (and removes it when it closes, unless it keeps it
// too); removeHome(env) removes a kept one.
//
// HARMONELA_APP points at the test build (default build/test/harmonela_desktop).
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";
import { bridgeToNamespace, isolatedDriverCommand } from "./netns.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const APP = process.env.HARMONELA_APP ?? join(repo, "build/test/harmonela_desktop");

const live = new Set();

function killGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {}
  const t = setTimeout(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }, 2000);
  t.unref();
}

// Processes of the child's group besides the child itself (for the driver:
// the application and its web processes).
function othersInGroup(child) {
  try {
    return execFileSync("pgrep", ["-g", String(child.pid)], { encoding: "utf8" })
      .split("\n")
      .filter((p) => p && Number(p) !== child.pid).length;
  } catch {
    return 0; // pgrep: no process in the group
  }
}

function track(child) {
  live.add(child);
  child.on("exit", () => live.delete(child));
  return child;
}

for (const sig of ["exit", "SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    for (const c of live) {
      try {
        process.kill(-c.pid, "SIGKILL");
      } catch {}
    }
    if (sig !== "exit") process.exit(1);
  });
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let lastErr;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastErr = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${lastErr ? `: ${lastErr.message}` : ""}`);
}

let xvfb = null;
let display = null;

/** One X server for the whole test file. */
export async function startDisplay() {
  if (display) return display;
  for (let n = 90 + (process.pid % 50); n < 400; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = track(
      spawn("Xvfb", [`:${n}`, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
        detached: true,
        stdio: "ignore",
      }),
    );
    try {
      await waitFor("Xvfb", () => existsSync(`/tmp/.X11-unix/X${n}`), 5000);
      xvfb = child;
      display = `:${n}`;
      return display;
    } catch {
      killGroup(child);
    }
  }
  throw new Error("no free X display");
}

export function stopDisplay() {
  killGroup(xvfb);
  xvfb = null;
  display = null;
}

/** A temporary home with its own XDG directories. */
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "harmonela-e2e-"));
  const dirs = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_RUNTIME_DIR: join(home, "run"),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== "HOME") mkdirSync(v, { recursive: true, mode: 0o700 });
  return dirs;
}

export function removeHome(env) {
  rmSync(env.HOME, { recursive: true, force: true });
}

/**
 * Starts a driver and a session of the real application.
 * `home`: the env of an earlier launch, to start again on its files.
 * `keepHome`: close() leaves the home in place.
 * `network: "none"`: the driver and the application run without a network
 *   (only loopback, in a namespace of their own; see netns.mjs).
 * `sessionBus`: the address of a session bus for the application (one the
 *   test started, with no services to launch); without it there is none.
 * `binary`, `browserName`: another program driven the same way (the start-up
 *   benchmark's bare window), and the name it reports to the session.
 * Returns { driver, env, home, appLocalData, display, close, log, processGroup, webProcesses }:
 * log() is what the driver and the application wrote to standard error so
 * far; webProcesses() and applicationProcesses() the ids of the
 * application's page processes and of the application itself.
 */
export async function launchApp({
  beforeLaunch,
  home,
  keepHome = false,
  network,
  sessionBus,
  binary = APP,
  browserName = "Harmonela",
} = {}) {
  if (!existsSync(binary)) throw new Error(`application not built: ${binary}`);
  const disp = await startDisplay();
  const env = home ?? makeHome();
  const appLocalData = join(env.XDG_DATA_HOME, "com.harmonela.app");
  if (beforeLaunch) await beforeLaunch({ env, appLocalData });
  const port = await freePort();
  let driverCommand = { command: "WebKitWebDriver", args: [`--port=${port}`] };
  let bridge = null;
  if (network === "none") {
    const socket = join(env.HOME, "webdriver.sock");
    driverCommand = isolatedDriverCommand(port, socket);
    bridge = await bridgeToNamespace(port, socket);
  }
  const driverProc = track(
    spawn(driverCommand.command, driverCommand.args, {
      detached: true,
      stdio: ["ignore", "ignore", "pipe"],
      env: {
        PATH: process.env.PATH,
        DISPLAY: disp,
        ...env,
        // Software rendering: there is no GPU under Xvfb.
        WEBKIT_DISABLE_COMPOSITING_MODE: "1",
        LIBGL_ALWAYS_SOFTWARE: "1",
        NO_AT_BRIDGE: "1",
        // No session bus: the session goes to the 0600 fallback file, the
        // same on every machine (a bus autolaunched on the test display
        // would bring up a keyring that prompts for a password nobody types).
        DBUS_SESSION_BUS_ADDRESS: sessionBus ?? "disabled:",
      },
    }),
  );
  let driverLog = "";
  driverProc.stderr.on("data", (d) => (driverLog += d));
  const close = async () => {
    try {
      await driver?.quit();
    } catch {}
    // The application writes the web view's storage (local storage) out as
    // it exits: killed at once, a value set a moment ago is lost for the next
    // start. Give it a few seconds to leave by itself.
    await waitFor("the application to exit", () => othersInGroup(driverProc) === 0, 5000).catch(() => {});
    killGroup(driverProc);
    bridge?.close();
    await sleep(200);
    if (!keepHome) removeHome(env);
  };
  let driver;
  try {
    await waitFor("WebKitWebDriver", async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 10000);
    // An application that dies while starting leaves the driver waiting for
    // it without end: give up after a while (close() then ends the driver).
    let giveUp;
    driver = await Promise.race([
      new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities({
          // Matched against the name the application reports to the session.
          browserName,
          "webkitgtk:browserOptions": { binary, args: ["--automation"] },
        })
        .build(),
      new Promise((_, reject) => {
        giveUp = setTimeout(() => reject(new Error("no application session after 30 s")), 30_000);
      }),
    ]).finally(() => clearTimeout(giveUp));
    await waitFor(
      "the index page",
      async () => (await driver.executeScript("return document.readyState")) !== "loading",
      15000,
    );
  } catch (e) {
    await close();
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const processesNamed = (pattern) => {
    try {
      return execFileSync("pgrep", ["-g", String(driverProc.pid), "-f", pattern], { encoding: "utf8" })
        .split("\n")
        .filter(Boolean)
        .map(Number);
    } catch {
      return []; // pgrep: none
    }
  };
  return {
    driver,
    env,
    appLocalData,
    display: disp,
    close,
    log: () => driverLog,
    // The driver's process group: the application and its web processes,
    // and nothing another suite started meanwhile.
    processGroup: driverProc.pid,
    webProcesses: () => processesNamed("WebKitWebProcess"),
    applicationProcesses: () => processesNamed(APP),
  };
}

/**
 * A session with an application that is already running (one that restarted
 * itself keeps the driver's inspector address in its environment and answers
 * there again): a second driver is pointed at `target` ("host:port").
 * Returns { driver, close }; close() ends that driver, not the application.
 */
export async function attachApp({ target, display: disp, browserName = "Harmonela" }) {
  const port = await freePort();
  const driverProc = track(
    spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], {
      detached: true,
      stdio: ["ignore", "ignore", "pipe"],
      env: { PATH: process.env.PATH, DISPLAY: disp },
    }),
  );
  let driverLog = "";
  driverProc.stderr.on("data", (d) => (driverLog += d));
  const close = async () => {
    killGroup(driverProc);
    await sleep(200);
  };
  try {
    await waitFor("WebKitWebDriver", async () => (await fetch(`http://127.0.0.1:${port}/status`)).ok, 10000);
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName })
      .build();
    return { driver, close };
  } catch (e) {
    await close();
    throw new Error(`${e.message}\n${driverLog}`);
  }
}

/** Runs one bridge call from inside the page, the way the interface does. */
export async function pageInvoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     fetch("/__ipc", { method: "POST", headers: { "Content-Type": "application/json" },
                       body: JSON.stringify({ cmd, args, channel: null }) })
       .then(async (r) => done({ ok: r.ok, status: r.status, type: r.headers.get("Content-Type"), text: await r.text() }))
       .catch((e) => done({ ok: false, status: 0, text: String(e) }));`,
    cmd,
    args,
  );
}

/** Names of the top-level X windows of a display. */
export function windowNames(disp) {
  try {
    return execFileSync("xwininfo", ["-root", "-tree", "-display", disp], { encoding: "utf8" });
  } catch {
    return "";
  }
}

export { sleep, waitFor };
