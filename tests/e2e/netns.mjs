// A WebKitWebDriver (and so the application it starts) without a network:
// it runs in a new network namespace that has only the loopback interface.
// GLib's network monitor then sees no default route, so the web view reports
// navigator.onLine false, and the backend's address (127.0.0.1:54321 on the
// host) is not reachable from inside. The test, outside the namespace,
// reaches the driver's port through a unix socket that both sides can open.
//
// Run as a program, this file is the inside half: node netns.mjs PORT SOCKET
import { execFileSync, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { fileURLToPath } from "node:url";

function pipeBoth(a, b) {
  a.pipe(b);
  b.pipe(a);
  a.on("error", () => b.destroy());
  b.on("error", () => a.destroy());
  a.on("close", () => b.destroy());
  b.on("close", () => a.destroy());
}

/** Command and arguments that start the driver inside a fresh namespace. */
export function isolatedDriverCommand(port, socket) {
  const self = fileURLToPath(import.meta.url);
  // Root may create the namespace directly; anyone else maps themselves to
  // root inside a user namespace first.
  const flags = process.getuid?.() === 0 ? ["--net"] : ["--net", "--map-root-user"];
  return { command: "unshare", args: [...flags, "--", process.execPath, self, String(port), socket] };
}

// Until the driver answers inside, a connection here is answered "503":
// closing it silently would make fetch retry the request without end.
const NOT_YET = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/** The outside half: 127.0.0.1:port here leads to the driver in the namespace. */
export function bridgeToNamespace(port, socket) {
  const server = createServer((client) => {
    const inner = createConnection(socket);
    let answered = false;
    inner.once("data", () => (answered = true));
    inner.pipe(client);
    client.pipe(inner);
    const innerGone = () => (answered ? client.destroy() : client.end(NOT_YET));
    inner.on("error", innerGone);
    inner.on("close", innerGone);
    client.on("error", () => inner.destroy());
    client.on("close", () => inner.destroy());
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve({ close: () => server.close() }));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [port, socket] = process.argv.slice(2);
  execFileSync("ip", ["link", "set", "lo", "up"]);
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "inherit", "inherit"] });
  rmSync(socket, { force: true });
  createServer((outside) => pipeBoth(outside, createConnection(Number(port), "127.0.0.1"))).listen(socket);
  driver.on("exit", (code) => {
    rmSync(socket, { force: true });
    process.exit(code ?? 1);
  });
  for (const sig of ["SIGTERM", "SIGINT"]) {
    process.on(sig, () => {
      driver.kill("SIGTERM");
      rmSync(socket, { force: true });
      process.exit(0);
    });
  }
}
