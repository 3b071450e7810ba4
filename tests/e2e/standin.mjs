// The backend stand-in on the address the test build was made for
// (http://127.0.0.1:54321), in a data folder of its own.
//
//   const backend = await startStandIn({ logRequests: true });
//   ...                       // backend.url, backend.dir, backend.log()
//   await backend.halt();     // down for a while, its data kept
//   await backend.resume();   // up again on the same data
//   await backend.stop();     // stops it and removes the folder
//   backend.ownerSql(sql);    // SQL as the database's owner, below every rule
//
// Other suites use the same port: while it is taken, start waits (up to
// `waitMs`) instead of failing.
import { execFile, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const SCRIPT = join(repo, "scripts/backend");
export const PORT = 54321;
export const BACKEND_URL = `http://127.0.0.1:${PORT}`;
export const KEY = "sb_publishable_harmonela_local_dev";
export const DEMO = { email: "demo@harmonela.local", password: "harmonela123" };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portIsFree(port) {
  return new Promise((res) => {
    const srv = createServer();
    srv.once("error", () => res(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => res(true)));
  });
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A listener that takes every connection and drops it at once: the address
// answers nothing, and no other suite's stand-in can take the port meanwhile.
function closedDoor(port) {
  return new Promise((res, rej) => {
    const sockets = new Set();
    const srv = createServer((socket) => socket.destroy());
    srv.on("connection", (socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
    srv.once("error", rej);
    srv.listen(port, "127.0.0.1", () =>
      res(
        () =>
          new Promise((done) => {
            for (const socket of sockets) socket.destroy();
            srv.close(() => done());
          }),
      ),
    );
  });
}

/**
 * `jwtExpiry`: the access tokens' lifetime in seconds (the stand-in's default
 * is an hour).
 */
export async function startStandIn({ logRequests = false, jwtExpiry, waitMs = 5 * 60_000, log = () => {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "harmonela-standin-"));
  const env = {
    ...process.env,
    HARMONELA_BACKEND_DIR: dir,
    HARMONELA_BACKEND_PORT: String(PORT),
    HARMONELA_BACKEND_LOG_REQUESTS: logRequests ? "1" : "0",
    HARMONELA_DEMO_PASSWORD: DEMO.password,
  };
  if (jwtExpiry !== undefined) env.HARMONELA_JWT_EXPIRY = String(jwtExpiry);
  let openDoor = null;
  const stop = async () => {
    await openDoor?.();
    openDoor = null;
    try {
      await run(SCRIPT, ["stop"], { env });
    } catch {}
    rmSync(dir, { recursive: true, force: true });
  };
  const launch = async (args) => {
    const end = Date.now() + waitMs;
    let lastError = null;
    for (;;) {
      if (await portIsFree(PORT)) {
        try {
          await run(SCRIPT, ["start", ...args], { env, maxBuffer: 16 << 20 });
          // The start waits for an answer on the port, which another suite's
          // server that took the port meanwhile also gives: ours must run.
          await run(SCRIPT, ["status"], { env });
          return;
        } catch (e) {
          // Another suite may have taken the port between the look and the start.
          lastError = e;
          try {
            await run(SCRIPT, ["stop"], { env });
          } catch {}
        }
      }
      if (Date.now() > end) {
        await stop();
        throw new Error(`port ${PORT} stayed busy${lastError ? `: ${lastError.stderr || lastError.message}` : ""}`);
      }
      log(`port ${PORT} busy, waiting`);
      await sleep(3000);
    }
  };
  await launch(["--demo"]);
  return {
    url: BACKEND_URL,
    dir,
    /**
     * Runs SQL as the database's owner, through the cluster's socket folder
     * (as scripts/backend does), and gives its output: what no member's
     * client may write, such as a row an older rule let in.
     */
    ownerSql: (sql) =>
      execFileSync(
        join(process.env.HARMONELA_PG_BIN ?? "/usr/lib/postgresql/15/bin", "psql"),
        ["-X", "-q", "-tA", "-h", join(dir, "run"), "-U", "postgres", "-d", "harmonela", "-v", "ON_ERROR_STOP=1", "-f", "-"],
        { input: sql, encoding: "utf8", stdio: ["pipe", "pipe", "inherit"] },
      ),
    /** The server's log so far (one line per request when logRequests). */
    log: () => readFileSync(join(dir, "server.log"), "utf8"),
    /** Stops the server, keeping its data; the port stays taken and answers nothing. */
    async halt() {
      // Only the server: with its database still up, resume() has it back
      // within a moment of giving up the port.
      const pid = Number(readFileSync(join(dir, "server.pid"), "utf8"));
      process.kill(pid, "SIGTERM");
      for (let i = 0; i < 100 && isRunning(pid); i++) await sleep(50);
      if (isRunning(pid)) process.kill(pid, "SIGKILL");
      await sleep(100);
      openDoor = await closedDoor(PORT);
    },
    /** Starts it again on the same data; `jwtExpiry` changes the tokens' lifetime from now on. */
    async resume({ jwtExpiry: expiry } = {}) {
      if (expiry !== undefined) env.HARMONELA_JWT_EXPIRY = String(expiry);
      await openDoor?.();
      openDoor = null;
      await launch([]);
    },
    stop,
  };
}
