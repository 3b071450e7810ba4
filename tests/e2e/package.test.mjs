// The Debian package end to end. scripts/build-deb packages the test build
// as it is (no second build); lintian, appstreamcli and desktop-file-validate
// accept what it made. Then, as root (apt installs for the whole system):
// apt-get installs it, `harmonela` from the path opens the window
// "Harmonela", the signed-in updater offers nothing and says the package owns
// the folder, and the purge leaves nothing of it but the member's folders.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchApp, makeHome, removeHome, startDisplay, stopDisplay, waitFor } from "./harness.mjs";
import { inPage, signInAndChoose } from "./hooks.mjs";
import { DEMO, startStandIn } from "./standin.mjs";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const build = join(repo, "build/test");
const PACKAGE = "harmonela-desktop";

// Everything the package holds (folders aside).
const FILES = [
  "usr/bin/harmonela",
  "usr/lib/harmonela/SYSTEM_PACKAGE",
  "usr/lib/harmonela/VERSION",
  "usr/lib/harmonela/harmonela_desktop",
  "usr/share/applications/com.harmonela.app.desktop",
  "usr/share/doc/harmonela-desktop/changelog.gz",
  "usr/share/doc/harmonela-desktop/copyright",
  "usr/share/icons/hicolor/128x128/apps/com.harmonela.app.png",
  "usr/share/icons/hicolor/256x256/apps/com.harmonela.app.png",
  "usr/share/icons/hicolor/32x32/apps/com.harmonela.app.png",
  "usr/share/icons/hicolor/scalable/apps/com.harmonela.app.svg",
  "usr/share/lintian/overrides/harmonela-desktop",
  "usr/share/man/man1/harmonela.1.gz",
  "usr/share/metainfo/com.harmonela.app.metainfo.xml",
];

const run = (program, args, options = {}) => spawnSync(program, args, { encoding: "utf8", ...options });
const installed = () => run("dpkg-query", ["-W", "-f=${db:Status-Status}", PACKAGE]).stdout === "installed";
// Waits for another apt or dpkg run on the machine instead of failing.
const apt = (...args) => run("apt-get", ["-y", "-q", "-o", "DPkg::Lock::Timeout=120", ...args], { env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } });

// Installing touches the whole system: only as root, and never over a
// Harmonela package that was there before the test.
const cannotInstall =
  process.getuid() !== 0
    ? "installing the package needs root (CI runs as root)"
    : installed()
      ? `${PACKAGE} is installed on this machine already: not replaced by a test`
      : false;
if (cannotInstall) console.log(`# package.test: ${cannotInstall}`);

describe("Debian package", () => {
  let work;
  let deb;
  let home;
  let backend;

  before(() => {
    if (!existsSync(join(build, "harmonela_desktop"))) throw new Error("not built: build/test/harmonela_desktop");
    work = mkdtempSync(join(tmpdir(), "harmonela-deb-"));
    deb = execFileSync(join(repo, "scripts/build-deb"), ["--from", build, "--out", work], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
    home = makeHome();
  });

  after(async () => {
    if (!cannotInstall && installed()) apt("purge", PACKAGE);
    await backend?.stop();
    stopDisplay();
    if (home) removeHome(home);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("holds its files where Debian expects them, and lintian, appstreamcli and desktop-file-validate accept it", () => {
    const version = readFileSync(join(build, "VERSION"), "utf8").trim();
    assert.equal(deb, join(work, `${PACKAGE}_${version}_amd64.deb`));
    const names = execFileSync("dpkg-deb", ["-c", deb], { encoding: "utf8" })
      .split("\n")
      .filter((l) => l && !l.startsWith("d"))
      .map((l) => l.split(/\s+/)[5].replace(/^\.\//, ""));
    assert.deepEqual(names.sort(), FILES);

    const tree = join(work, "tree");
    execFileSync("dpkg-deb", ["-x", deb, tree]);
    assert.equal(readlinkSync(join(tree, "usr/bin/harmonela")), "../lib/harmonela/harmonela_desktop");
    assert.equal(readFileSync(join(tree, "usr/lib/harmonela/SYSTEM_PACKAGE"), "utf8"), `${PACKAGE}\n`);
    const entry = readFileSync(join(tree, "usr/share/applications/com.harmonela.app.desktop"), "utf8").split("\n");
    for (const line of ["Exec=harmonela", "Icon=com.harmonela.app", "Comment[pt_BR]=Player de músicas para equipes de louvor"])
      assert.ok(entry.includes(line), line);
    // Computed from the executable's links, not typed: the web engine is one of them.
    const depends = execFileSync("dpkg-deb", ["-f", deb, "Depends"], { encoding: "utf8" }).trim();
    for (const library of ["libc6", "libwebkit2gtk-4\\.1-0", "libsodium23", "libarchive13"])
      assert.match(depends, new RegExp(`(^|, )${library} \\(>= [^)]+\\)`), depends);
    // The media plugins the engine loads at run time, which no link shows.
    assert.match(depends, /, gstreamer1\.0-plugins-good, gstreamer1\.0-libav$/);

    // Errors and warnings fail; what is left is shown.
    const lint = run("lintian", ["--fail-on", "error,warning", "-I", "--pedantic", deb]);
    assert.equal(lint.error, undefined, "lintian missing (scripts/install-deps)");
    assert.equal(lint.status, 0, lint.stdout + lint.stderr);
    if (lint.stdout.trim()) console.log(lint.stdout.replace(/^/gm, "# lintian: "));
    const appstream = run("appstreamcli", ["validate", "--no-net", join(tree, "usr/share/metainfo/com.harmonela.app.metainfo.xml")]);
    assert.equal(appstream.status, 0, appstream.stdout + appstream.stderr);
    const desktop = run("desktop-file-validate", [join(tree, "usr/share/applications/com.harmonela.app.desktop")]);
    assert.equal(desktop.status, 0, desktop.stdout + desktop.stderr);
  });

  test("apt-get installs it and `harmonela` from the path opens the window Harmonela", { skip: cannotInstall }, async () => {
    const got = apt("install", deb);
    assert.equal(got.status, 0, got.stdout + got.stderr);
    assert.ok(installed());
    const display = await startDisplay();
    const env = {
      ...home,
      PATH: "/usr/local/bin:/usr/bin:/bin",
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
      NO_AT_BRIDGE: "1",
    };
    const child = spawn("harmonela", [], { env, detached: true, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    try {
      const x = (...args) => run(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display } });
      const window = await waitFor(
        "the window titled Harmonela",
        () => x("xdotool", "search", "--name", "^Harmonela$").stdout.trim().split("\n")[0],
        30_000,
      ).catch((e) => {
        throw new Error(`${e.message}\n${stderr}`);
      });
      assert.equal(Number(x("xdotool", "getwindowpid", window).stdout), child.pid);
      assert.match(x("xprop", "-id", window, "WM_CLASS").stdout, /"com\.harmonela\.app"/);
      // The command on the path is the package's program.
      assert.equal(readlinkSync(`/proc/${child.pid}/exe`), "/usr/lib/harmonela/harmonela_desktop");
    } finally {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
    }
  });

  test("signed in, the installed program's updater offers nothing and says the package owns it", { skip: cannotInstall }, async () => {
    assert.ok(installed(), "installed by the case above");
    backend = await startStandIn({ logRequests: true });
    // The test build inside the package answers the driver.
    const app = await launchApp({ binary: "/usr/bin/harmonela", home, keepHome: true });
    try {
      await signInAndChoose(app.driver, DEMO);
      await inPage(app.driver, `t.navigate("/library");`);
      // The first check runs 5 s after the frame appears.
      const line = await waitFor("the updater's line", () => app.log().split("\n").find((l) => l.startsWith("[updater]")), 30_000).catch((e) => {
        throw new Error(`${e.message}\n${app.log()}`);
      });
      assert.equal(
        line,
        "[updater] nenhuma atualização oferecida: a pasta /usr/lib/harmonela é do pacote harmonela-desktop do sistema: ela é atualizada pelo gerenciador de pacotes",
      );
      // Root could write there: the mark alone said no, before any request.
      assert.ok(!backend.log().includes("latest.json"), backend.log());
    } finally {
      await app.close();
    }
  });

  test("purged, nothing of it is left but the member's own folders", { skip: cannotInstall }, () => {
    assert.ok(installed(), "installed by the cases above");
    const owned = execFileSync("dpkg-query", ["-L", PACKAGE], { encoding: "utf8" }).split("\n").filter(Boolean);
    for (const file of FILES) assert.ok(owned.includes(`/${file}`), file);
    const gone = apt("purge", PACKAGE);
    assert.equal(gone.status, 0, gone.stdout + gone.stderr);
    assert.equal(run("dpkg-query", ["-W", PACKAGE]).status, 1, "dpkg still knows the package");
    // Every file and every folder of its own (shared ones like
    // /usr/share/icons/hicolor/32x32/apps stay for the other programs).
    for (const file of FILES) assert.ok(!exists(`/${file}`), file);
    for (const folder of ["/usr/lib/harmonela", "/usr/share/doc/harmonela-desktop"]) assert.ok(!exists(folder), folder);
    assert.notEqual(run("sh", ["-c", "command -v harmonela"]).status, 0, "harmonela still on the path");
    // Nothing the program wrote beside its folder (the updater's lock, its working folders).
    assert.deepEqual(
      execFileSync("ls", ["-A", "/usr/lib"], { encoding: "utf8" }).split("\n").filter((n) => n.includes("harmonela")),
      [],
    );
    // The member's database, settings and web storage stay.
    assert.ok(existsSync(join(home.XDG_DATA_HOME, "com.harmonela.app")));
  });
});

function exists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}
