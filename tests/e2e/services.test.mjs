// One call of each host service from the real web view: database, process,
// HTTP, files and the local-media address.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchApp, pageInvoke, stopDisplay } from "./harness.mjs";

const fixture = fileURLToPath(new URL("./fixtures/tone.m4a", import.meta.url));
const SONG_ID = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

const ok = (r) => {
  assert.equal(r.ok, true, r.text);
  return JSON.parse(r.text);
};

describe("host services from the web view", () => {
  let app;
  let server;
  let serverIsOurs = false;
  before(async () => {
    // The HTTP allow-list admits the local backend's address; answer there
    // when nothing else does.
    server = createServer((req, res) => {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ path: req.url, range: req.headers.range ?? null }));
    });
    // Another test may hold the port for a moment (a backend it started);
    // wait for it, and use whatever answers there only if it never frees.
    const deadline = Date.now() + 120000;
    while (!serverIsOurs && Date.now() < deadline) {
      serverIsOurs = await new Promise((res) => {
        server.once("error", () => res(false));
        server.listen(54321, "127.0.0.1", () => res(true));
      });
      if (!serverIsOurs) await new Promise((r) => setTimeout(r, 1000));
    }
    app = await launchApp({
      beforeLaunch: ({ appLocalData }) => {
        mkdirSync(join(appLocalData, "bin"), { recursive: true });
        const tool = join(appLocalData, "bin", "yt-dlp");
        writeFileSync(tool, "#!/bin/sh\nprintf 'primeira\\n' ; printf 'erro\\n' >&2 ; printf 'segunda\\nterceira'\n");
        chmodSync(tool, 0o755);
        mkdirSync(join(appLocalData, "audio"), { recursive: true });
        copyFileSync(fixture, join(appLocalData, "audio", `${SONG_ID}.m4a`));
      },
    });
  });
  after(async () => {
    await app?.close();
    stopDisplay();
    if (serverIsOurs) server.close();
  });

  test("database: load runs the migrations, then execute and select", async () => {
    const { driver } = app;
    assert.equal(ok(await pageInvoke(driver, "db.load", { db: "sqlite:harmonela.db" })), "sqlite:harmonela.db");
    ok(
      await pageInvoke(driver, "db.execute", {
        db: "sqlite:harmonela.db",
        query: "INSERT INTO groups (id, org_id, name, updated_at) VALUES (?, ?, ?, ?)",
        values: ["g1", "o1", "Louvor", "2026-12-16T10:00:00.000Z"],
      }),
    );
    const rows = ok(
      await pageInvoke(driver, "db.select", {
        db: "sqlite:harmonela.db",
        query: "SELECT id, name, color_index FROM groups WHERE org_id = ?",
        values: ["o1"],
      }),
    );
    assert.deepEqual(rows, [{ id: "g1", name: "Louvor", color_index: 0 }]);
  });

  const METADATA_RUN = JSON.stringify([
    "--ignore-config", "--no-playlist", "--no-download", "--print", "%(title)s|||%(uploader)s|||%(duration)s",
    "--", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
  ]);

  test("process: a spawned tool delivers every line, the last without a line end, then Terminated", async () => {
    const { driver } = app;
    // Only the command lines of the interface's own jobs run: a look-up's.
    const optionRefused = await pageInvoke(driver, "process.execute", {
      program: "yt-dlp",
      args: ["--exec", "touch /tmp/harmonela-exec", ...JSON.parse(METADATA_RUN)],
      options: {},
    });
    assert.equal(optionRefused.ok, false);
    assert.match(optionRefused.text, /^arguments not allowed for yt-dlp: "--exec"/);
    const got = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const channel = 990001;
      const seen = [];
      const original = window.__harmonelaPush;
      window.__harmonelaPush = (text) => {
        for (const m of JSON.parse(text)) if (m.t === "c" && m.id === channel) seen.push(m.m);
        original && original(text);
      };
      fetch("/__ipc", { method: "POST", body: JSON.stringify({
        cmd: "process.spawn", args: { program: "yt-dlp", args: ${METADATA_RUN}, options: {} }, channel }) })
        .then(async (r) => {
          const pid = await r.text();
          for (let i = 0; i < 100 && !seen.some((m) => m.event === "Terminated"); i++)
            await new Promise((res) => setTimeout(res, 50));
          done({ ok: r.ok, pid, seen });
        });`);
    assert.equal(got.ok, true, got.pid);
    assert.ok(Number(got.pid) > 0);
    const stdout = got.seen.filter((m) => m.event === "Stdout").map((m) => m.payload);
    const stderr = got.seen.filter((m) => m.event === "Stderr").map((m) => m.payload);
    assert.deepEqual(stdout, ["primeira", "segunda", "terceira"]);
    assert.deepEqual(stderr, ["erro"]);
    assert.deepEqual(got.seen.at(-1), { event: "Terminated", payload: { code: 0, signal: null } });

    const refused = await pageInvoke(driver, "process.execute", { program: "sh", args: ["-c", "id"], options: {} });
    assert.equal(refused.ok, false);
    assert.equal(refused.text, "program not allowed on the configured shell scope: sh");
  });

  test("HTTP: a request to the local backend address, and one outside the allow-list refused", async () => {
    const { driver } = app;
    const rid = ok(
      await pageInvoke(driver, "http.fetch", {
        clientConfig: { method: "GET", url: "http://127.0.0.1:54321/rest/v1/ping", headers: [["Range", "bytes=0-3"]], data: null },
      }),
    );
    const head = ok(await pageInvoke(driver, "http.send", { rid }));
    assert.ok(head.status >= 200 && head.status < 600, JSON.stringify(head));
    if (serverIsOurs) {
      assert.equal(head.status, 200);
      const body = await driver.executeAsyncScript(`
        const [rid, done] = arguments;
        (async () => {
          let text = "";
          for (;;) {
            const r = await fetch("/__ipc", { method: "POST", body: JSON.stringify({ cmd: "http.read_body", args: { rid } }) });
            const bytes = new Uint8Array(await r.arrayBuffer());
            text += new TextDecoder().decode(bytes.subarray(0, bytes.length - 1));
            if (bytes[bytes.length - 1] === 1) break;
          }
          done(text);
        })();`, head.rid);
      assert.deepEqual(JSON.parse(body), { path: "/rest/v1/ping", range: "bytes=0-3" });
    }
    const refused = await pageInvoke(driver, "http.fetch", {
      clientConfig: { method: "GET", url: "https://example.com/", headers: [], data: null },
    });
    assert.equal(refused.ok, false);
    assert.equal(refused.text, "url not allowed on the configured scope: https://example.com/");
  });

  test("files: inside the application directories only", async () => {
    const { driver, appLocalData } = app;
    assert.equal(ok(await pageInvoke(driver, "fs.exists", { path: join(appLocalData, "audio", `${SONG_ID}.m4a`) })), true);
    const entries = ok(await pageInvoke(driver, "fs.read_dir", { path: join(appLocalData, "audio") }));
    assert.deepEqual(entries.map((e) => e.name), [`${SONG_ID}.m4a`]);
    const refused = await pageInvoke(driver, "fs.exists", { path: "/etc/passwd" });
    assert.equal(refused.ok, false);
    assert.equal(refused.text, "forbidden path: /etc/passwd");
  });

  test("local media: an <audio> element plays a downloaded file", async () => {
    const { driver, appLocalData } = app;
    const path = join(appLocalData, "audio", `${SONG_ID}.m4a`);
    const result = await driver.executeAsyncScript(`
      const [path, done] = arguments;
      const base = window.__HARMONELA__ && window.__HARMONELA__.mediaBase;
      if (!base) return done({ error: "no media base" });
      const url = base + path.slice(1).split("/").map(encodeURIComponent).join("/");
      const audio = new Audio(url);
      audio.volume = 0;
      const t0 = Date.now();
      audio.addEventListener("error", () => done({ error: "media error " + (audio.error && audio.error.code), url }));
      audio.play().catch((e) => done({ error: String(e), url }));
      const tick = () => {
        if (audio.currentTime > 0.5) return done({ currentTime: audio.currentTime, duration: audio.duration, url });
        if (Date.now() - t0 > 15000) return done({ error: "no progress", currentTime: audio.currentTime, url });
        setTimeout(tick, 100);
      };
      tick();`, path);
    assert.equal(result.error, undefined, JSON.stringify(result));
    assert.ok(result.currentTime > 0.5);
    assert.ok(result.duration > 5 && result.duration < 7, `duration ${result.duration}`);
    assert.ok(result.url.startsWith("http://127.0.0.1:"), result.url);
  });
});
