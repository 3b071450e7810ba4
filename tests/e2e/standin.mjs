// The backend stand-in on the address the test build was made for
// (http://127.0.0.1:54321), in a data folder of its own.
//
//   const backend = await startStandIn({ logRequests: true });
//   ...                       // backend.url, backend.dir, backend.log()
//   await backend.stop();     // stops it and removes the folder
//
// Other suites use the same port: while it is taken, start waits (up to
// `waitMs`) instead of failing.
import { execFile } from "node:child_process";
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

export async function startStandIn({ logRequests = false, waitMs = 5 * 60_000, log = () => {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "harmonela-standin-"));
  const env = {
    ...process.env,
    HARMONELA_BACKEND_DIR: dir,
    HARMONELA_BACKEND_PORT: String(PORT),
    HARMONELA_BACKEND_LOG_REQUESTS: logRequests ? "1" : "0",
    HARMONELA_DEMO_PASSWORD: DEMO.password,
  };
  const stop = async () => {
    try {
      await run(SCRIPT, ["stop"], { env });
    } catch {}
    rmSync(dir, { recursive: true, force: true });
  };
  const end = Date.now() + waitMs;
  let lastError = null;
  for (;;) {
    if (await portIsFree(PORT)) {
      try {
        await run(SCRIPT, ["start", "--demo"], { env, maxBuffer: 16 << 20 });
        break;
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
  return {
    url: BACKEND_URL,
    dir,
    /** The server's log so far (one line per request when logRequests). */
    log: () => readFileSync(join(dir, "server.log"), "utf8"),
    stop,
  };
}
