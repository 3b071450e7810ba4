// The external tools are installed through the real host from the release
// mirror that the stand-in serves for test builds (this system's yt-dlp and
// ffmpeg, laid out and digested when the build was configured): the host's
// own HTTP client, the build's digest table, the gzip decoding, the file mode.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gunzipSync } from "node:zlib";
import { after, before, describe, test } from "node:test";
import { launchApp, pageInvoke, stopDisplay } from "./harness.mjs";
import { startStandIn } from "./standin.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const mirror = join(repo, "build/tool-mirror");

describe("tool provisioning", () => {
  let backend;
  let app;
  before(async () => {
    backend = await startStandIn({ logRequests: true });
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
    await backend?.stop();
    stopDisplay();
  });

  test("each command installs its program owner-only, answers its path, and the program runs", async () => {
    const tools = [
      { command: "ensure_yt_dlp", name: "yt-dlp", asset: "2026.03.17/yt-dlp_linux", unpack: (b) => b },
      { command: "ensure_ffmpeg", name: "ffmpeg", asset: "b6.0/ffmpeg-linux-x64.gz", unpack: gunzipSync },
    ];
    for (const { command, name, asset, unpack } of tools) {
      const installed = join(app.appLocalData, "bin", name);
      const answer = await pageInvoke(app.driver, command);
      assert.equal(answer.ok, true, answer.text);
      assert.equal(JSON.parse(answer.text), installed);
      assert.deepEqual(readFileSync(installed), unpack(readFileSync(join(mirror, asset))));
      assert.equal(statSync(installed).mode & 0o7777, 0o700);
      assert.equal(existsSync(`${installed}.partial`), false);
      // Installed once: a second call answers from the file alone.
      const again = await pageInvoke(app.driver, command);
      assert.equal(JSON.parse(again.text), installed);
    }
    // One download per tool, from the stand-in; the second calls asked nothing.
    const downloads = backend.log().split("\n").filter((line) => line.includes("/app-releases/tools/"));
    assert.equal(downloads.length, 2, downloads.join("\n"));
    assert.match(execFileSync(join(app.appLocalData, "bin/ffmpeg"), ["-version"], { encoding: "utf8" }), /^ffmpeg version/);
    assert.match(execFileSync(join(app.appLocalData, "bin/yt-dlp"), ["--version"], { encoding: "utf8" }), /^\d{4}\.\d{2}\.\d{2}/);
  });
});
