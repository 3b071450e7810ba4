// Closing the window ends the application even while a request hangs on a
// server that went silent: the transfers are cancelled on the way out rather
// than waited for (their own limit for silence is 30 s).
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { launchApp, pageInvoke, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { PORT } from "./standin.mjs";

// Holds the backend's address while the test needs it (other suites wait for
// a free port the same way): every connection gets a head and then nothing.
async function silentServer() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
    socket.once("data", () => socket.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst"));
  });
  for (let tries = 0; ; tries++) {
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(PORT, "127.0.0.1", resolve);
      });
      break;
    } catch (e) {
      if (tries > 100) throw e;
      await sleep(3000);
    }
  }
  return {
    connections: () => sockets.size,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

describe("closing the window", () => {
  let app;
  let server;
  before(async () => {
    app = await launchApp();
    server = await silentServer();
  });
  after(async () => {
    await server?.close();
    await app?.close();
    stopDisplay();
  });

  test("ends the application while a request waits on a silent server", async () => {
    const { driver } = app;
    const url = `http://127.0.0.1:${PORT}/rest/v1/songs`;
    const fetched = await pageInvoke(driver, "http.fetch", { clientConfig: { method: "GET", url, headers: [] } });
    assert.equal(fetched.ok, true, fetched.text);
    const sent = await pageInvoke(driver, "http.send", { rid: JSON.parse(fetched.text) });
    assert.equal(sent.ok, true, sent.text);
    const { rid } = JSON.parse(sent.text);
    // Reads that wait for the rest of the body: the server sent its head and
    // a first piece only.
    await driver.executeScript(
      `const call = (cmd, args) => fetch("/__ipc", { method: "POST", body: JSON.stringify({ cmd, args }) });
       call("http.read_body", { rid: arguments[0] }).then(() => call("http.read_body", { rid: arguments[0] }));`,
      rid,
    );
    await waitFor("the server to hold the request", () => server.connections() >= 1, 10000);
    assert.ok(app.applicationProcesses().length > 0, "the application runs");

    await driver.executeScript("window.close()").catch(() => {});
    // Well before the transfer's own 30 s limit.
    await waitFor("the application to end", () => app.applicationProcesses().length === 0, 10000);
    await waitFor("its connection to close", () => server.connections() === 0, 5000);
  });
});
