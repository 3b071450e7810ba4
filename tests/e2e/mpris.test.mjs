// The desktop's media controls in the real application: on a session bus of
// the test's own (no services to launch, so no keyring comes up) the program
// publishes one player, as "Harmonela" with its launcher entry, showing the
// song; what a desktop shell sends it (gdbus here) acts on the player store
// the way the media keys do, any number of times, and a seek is right at once.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { mediaEvents, playerSession, playerState, playSong } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";

const PLAYER = "org.mpris.MediaPlayer2.harmonela";
const PATH = "/org/mpris/MediaPlayer2";
const SERVICE = { id: "c0ffee00-0000-4000-8000-0000000000e3", name: "Culto de teste" };
// A text as gdbus prints it: in single quotes unless it holds one.
const printed = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);

/** A session bus in `dir` with nothing to start: answers its address and a stop. */
async function startSessionBus(dir) {
  const config = join(dir, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${join(dir, "bus")}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const daemon = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  daemon.stdout.on("data", (d) => (out += d));
  const address = await waitFor("the session bus", () => out.includes("\n") && out.trim(), 5000);
  return { address, stop: () => daemon.kill() };
}

describe("the desktop's media controls", { timeout: 300_000 }, () => {
  let backend;
  let bus;
  let busDir;
  let session;
  let driver;
  let songs;

  const gdbus = (...args) =>
    execFileSync("gdbus", ["call", "--session", ...args], {
      encoding: "utf8",
      // A UTF-8 locale: gdbus writes accented letters as they are.
      env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8", DBUS_SESSION_BUS_ADDRESS: bus.address },
    }).trim();
  const property = (iface, name) =>
    gdbus("--dest", PLAYER, "--object-path", PATH, "--method", "org.freedesktop.DBus.Properties.Get", iface, name);
  const playerProperty = (name) => property("org.mpris.MediaPlayer2.Player", name);
  const method = (name, ...args) =>
    gdbus("--dest", PLAYER, "--object-path", PATH, "--method", `org.mpris.MediaPlayer2.Player.${name}`, ...args);
  const players = () =>
    [...gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").matchAll(/'(org\.mpris\.MediaPlayer2\.[^']*)'/g)].map(
      (m) => m[1],
    );
  const positionSeconds = () => Number(/int64 (-?\d+)/.exec(playerProperty("Position"))[1]) / 1e6;

  before(async () => {
    backend = await startStandIn();
    busDir = mkdtempSync(join(tmpdir(), "harmonela-mpris-"));
    bus = await startSessionBus(busDir);
    session = await playerSession({ downloaded: 3, launch: { sessionBus: bus.address } });
    ({ driver, songs } = session);
    // The tone is 6 s long: repeated, it never ends in the middle of the test.
    await inPage(driver, `t.setPlayerModes({ repeatMode: "one" }); return true;`);
  });

  after(async () => {
    await session?.app.close();
    stopDisplay();
    bus?.stop();
    if (busDir) rmSync(busDir, { recursive: true, force: true });
    await backend?.stop();
  });

  test("one player, the program's, showing the song", async () => {
    assert.deepEqual(players(), [PLAYER]);
    assert.equal(property("org.mpris.MediaPlayer2", "Identity"), "(<'Harmonela'>,)");
    assert.equal(property("org.mpris.MediaPlayer2", "DesktopEntry"), "(<'com.harmonela.app'>,)");
    assert.equal(playerProperty("PlaybackStatus"), "(<'Stopped'>,)");

    const queue = songs.slice(0, 3);
    await playSong(driver, queue[1], { playlist: SERVICE, songs: queue, position: 1 });
    await waitFor("the song to play", async () => (await mediaEvents(driver)).some((e) => e.type === "playing"), 10_000);
    await waitFor("the desktop to see it playing", () => playerProperty("PlaybackStatus") === "(<'Playing'>,)", 5000);
    // Still one player now that a sound plays: the web engine publishes none of its own.
    assert.deepEqual(players(), [PLAYER]);

    const metadata = await waitFor("the sound's length", () => {
      const m = playerProperty("Metadata");
      return /'mpris:length': <int64 6\d{6}>/.test(m) ? m : null;
    });
    assert.ok(metadata.includes(`'xesam:title': <${printed(queue[1].title)}>`), metadata);
    if (queue[1].artist) assert.ok(metadata.includes(`'xesam:artist': <[${printed(queue[1].artist)}]>`), metadata);
    const online = await driver.executeScript("return navigator.onLine");
    if (online && queue[1].thumbnail_url) assert.ok(metadata.includes(`'mpris:artUrl': <'${queue[1].thumbnail_url}'>`), metadata);
    else assert.ok(!metadata.includes("mpris:artUrl"), `no artwork offline: ${metadata}`);
    assert.match(playerProperty("CanGoNext"), /true/);
    assert.match(playerProperty("CanGoPrevious"), /true/);
  });

  test("PlayPause four times, then Next and Previous, act on the player store", async () => {
    for (const playing of [false, true, false, true]) {
      method("PlayPause");
      const s = await waitFor(`the store ${playing ? "playing" : "paused"}`, async () => {
        const now = await playerState(driver);
        return now.isPlaying === playing && now.audio.paused === !playing ? now : null;
      });
      assert.equal(s.songId, songs[1].id);
      await waitFor("the desktop to see it", () => playerProperty("PlaybackStatus") === `(<'${playing ? "Playing" : "Paused"}'>,)`, 5000);
    }
    // Quick presses, each before the sound has answered the last: the sound
    // ends as the store says, paused after an odd count, playing after one more.
    for (const [presses, playing] of [[11, false], [1, true]]) {
      for (let i = 0; i < presses; i++) method("PlayPause");
      // An odd press on the way looks the same: let every press arrive first.
      await new Promise((r) => setTimeout(r, 2000));
      const agreed = async () => {
        const s = await playerState(driver);
        return s.isPlaying === playing && s.audio.paused === !playing;
      };
      await waitFor(`${presses} presses: the sound ${playing ? "playing" : "paused"} with the store`, agreed);
      await new Promise((r) => setTimeout(r, 700));
      const later = await playerState(driver);
      assert.ok(later.isPlaying === playing && later.audio.paused === !playing, `${presses} presses: the sound and the store still agree ${JSON.stringify(later)}`);
    }
    method("Next");
    const next = await waitFor("the next song", async () => {
      const s = await playerState(driver);
      return s.songId === songs[2].id && s.isPlaying && !s.audio.paused ? s : null;
    });
    assert.equal(next.playlistPosition, 2);
    await waitFor("the desktop to show it", () => playerProperty("Metadata").includes(`'xesam:title': <${printed(songs[2].title)}>`), 5000);
    assert.match(playerProperty("CanGoNext"), /false/);
    method("Previous");
    const back = await waitFor("the song before", async () => {
      const s = await playerState(driver);
      return s.songId === songs[1].id && s.isPlaying && s.audio.src.endsWith(`${songs[1].id}.m4a`) ? s : null;
    });
    assert.equal(back.playlistPosition, 1);
    // Pause and Play say what they want: twice is once.
    for (const [call, playing] of [["Pause", false], ["Pause", false], ["Play", true], ["Play", true]]) {
      method(call);
      await waitFor(`${call}: the store`, async () => {
        const s = await playerState(driver);
        return s.isPlaying === playing && s.audio.paused === !playing;
      });
    }
  });

  test("Seek and SetPosition move the sound, and Position is right at once", async () => {
    method("Pause");
    await waitFor("the pause", async () => (await playerState(driver)).audio.paused);
    method("SetPosition", "/com/harmonela/app/song/" + songs[1].id.replace(/-/g, "_"), "1000000");
    assert.ok(Math.abs(positionSeconds() - 1) < 0.05, `Position ${positionSeconds()}`);
    await waitFor("the sound at 1 s", async () => Math.abs((await playerState(driver)).audio.currentTime - 1) < 0.3);
    method("Seek", "2500000");
    assert.ok(Math.abs(positionSeconds() - 3.5) < 0.05, `Position ${positionSeconds()}`);
    await waitFor("the sound at 3.5 s", async () => Math.abs((await playerState(driver)).audio.currentTime - 3.5) < 0.3);
    // The page's own report of the new place leaves Position where it is.
    await new Promise((r) => setTimeout(r, 600));
    assert.ok(Math.abs(positionSeconds() - 3.5) < 0.3, `Position ${positionSeconds()}`);
    assert.equal((await playerState(driver)).isPlaying, false);
  });
});
