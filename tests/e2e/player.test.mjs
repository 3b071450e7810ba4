// The player in the real application: a downloaded song plays from the
// audio folder and its position advances, a service queue with autoplay goes
// on to the next song at the end, the expanded player opens with F and closes
// with Escape, the media keys pause, resume and step once per press, a song
// queued twice shows in both places and plays from the one pressed, and
// screenshots of the bar and of the expanded player with its queue open. Playback is started through the test hooks (the screens that
// start it come later).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { sleep, stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { mediaEvents, playerSession, playerState, playSong } from "./playerSession.mjs";
import { startStandIn } from "./standin.mjs";

const BAR_SHOT = "/tmp/harmonela-player-bar.png";
const EXPANDED_SHOT = "/tmp/harmonela-player-expanded.png";

const SERVICE = { id: "c0ffee00-0000-4000-8000-0000000000e2", name: "Culto de teste" };

describe("player", { timeout: 600_000 }, () => {
  let backend;
  let session;
  let driver;
  let songs;

  before(async () => {
    backend = await startStandIn();
    session = await playerSession({ downloaded: 3 });
    ({ driver, songs } = session);
  });

  after(async () => {
    await session?.app.close();
    stopDisplay();
    await backend?.stop();
  });

  const pressKey = (key) => driver.actions().sendKeys(key).perform();
  // Keys typed on the test display, as the keyboard would (the host grabs the media keys there).
  const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: session.app.display } });

  test("a downloaded song plays from its file and its position advances", async () => {
    const [song] = songs;
    await playSong(driver, song);
    await waitFor("the audio element to play", async () => (await mediaEvents(driver)).some((e) => e.type === "playing"), 10_000);
    const first = await waitFor("a position above 0", async () => {
      const s = await playerState(driver);
      return s.position > 0 ? s : null;
    });
    assert.equal(first.songId, song.id);
    assert.equal(first.isPlaying, true);
    assert.match(first.audio.src, new RegExp(`/${song.id}\\.m4a$`));
    assert.ok(Math.abs(first.duration - 6.06) < 0.2, `duration ${first.duration}`);
    await waitFor("the position to advance", async () => (await playerState(driver)).position >= first.position + 0.9, 5_000);

    const bar = await driver.executeScript(`
      const bar = document.querySelector(".mini-player");
      return bar && { height: bar.getBoundingClientRect().height, text: bar.textContent, title: document.title };`);
    assert.equal(bar.height, 72);
    assert.ok(bar.text.includes(song.title), bar.text);
    assert.equal(bar.title, song.artist ? `${song.title} — ${song.artist}` : song.title);
    // The now-playing information, where the web view offers the interface.
    const session = await driver.executeScript(`const s = navigator.mediaSession;
      return s ? { title: s.metadata?.title, album: s.metadata?.album, state: s.playbackState } : null;`);
    if (session) assert.deepEqual(session, { title: song.title, album: "Harmonela", state: "playing" });
    writeFileSync(BAR_SHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
  });

  test("a service queue with autoplay plays the next song when one ends, one sound at a time", async () => {
    const queue = songs.slice(0, 3);
    await inPage(driver, `t.setPlayerModes({ autoplay: true }); return true;`);
    const since = await driver.executeScript("return performance.now()");
    await playSong(driver, queue[0], { playlist: SERVICE, songs: queue, position: 0 });
    await waitFor("the first song to play", async () => (await playerState(driver)).position > 0, 10_000);
    await inPage(driver, `t.seekTo(4.5); return true;`);
    const next = await waitFor(
      "the second song to play",
      async () => {
        const s = await playerState(driver);
        return s.songId === queue[1].id && s.position > 0 ? s : null;
      },
      15_000,
    );
    assert.equal(next.playlistPosition, 1);
    assert.equal(next.isPlaying, true);
    const events = await mediaEvents(driver, since);
    const ended = events.find((e) => e.type === "ended" && e.src.endsWith(`${queue[0].id}.m4a`));
    const started = events.find((e) => e.type === "playing" && e.src.endsWith(`${queue[1].id}.m4a`));
    assert.ok(ended && started && started.at > ended.at, JSON.stringify(events.filter((e) => e.type !== "timeupdate")));
    assert.ok(events.every((e) => e.sounding <= 1), "two sounds at once");
    // The song that ended is marked played in the service, and kept.
    const stored = await driver.executeScript("return JSON.parse(localStorage.getItem('harmonela_played_by_playlist'))");
    assert.deepEqual(stored[SERVICE.id], [queue[0].id]);

    // Paused from the bar, the second song stays current for what follows.
    await (await driver.findElement(By.css('.mini-player button[title="Play/Pause (Espaço)"]'))).click();
    await waitFor("the pause", async () => (await playerState(driver)).audio.paused);
    assert.equal((await playerState(driver)).isPlaying, false);
  });

  test("F opens the expanded player, Q its queue, Escape closes it", async () => {
    await pressKey("f");
    await waitFor("the expanded player", () => driver.executeScript(`return !!document.querySelector(".player-expanded")`));
    await pressKey("q");
    // The panel slides in over 0.3 s.
    await waitFor("the queue panel", () =>
      driver.executeScript(`const p = document.querySelector(".queue-panel.open");
        return !!p && Math.round(p.getBoundingClientRect().right) === innerWidth && Math.round(p.getBoundingClientRect().left) === innerWidth - 400;`),
    );
    const queue = await driver.executeScript(`return {
      rows: [...document.querySelectorAll(".queue-row")].map((r) => r.getAttribute("data-song-id")),
      header: document.querySelector(".queue-header").textContent,
      button: document.querySelector(".expanded-queue-button").textContent,
    }`);
    assert.deepEqual(queue.rows, [songs[1].id, songs[2].id, songs[0].id]);
    assert.equal(queue.header, `FILA${SERVICE.name}3 faixas · 1 tocadas`);
    assert.equal(queue.button, "Fila2/3");
    writeFileSync(EXPANDED_SHOT, Buffer.from(await driver.takeScreenshot(), "base64"));

    await pressKey(Key.ESCAPE);
    await waitFor("the expanded player to close", () => driver.executeScript(`return !document.querySelector(".player-expanded")`));
    assert.ok(await driver.executeScript(`return !!document.querySelector(".mini-player")`));
  });

  test("the play key pauses and resumes; a held next key moves exactly one song", async () => {
    const queue = songs.slice(0, 3);
    await inPage(driver, `t.setPlayerModes({ autoplay: false }); return true;`);
    await playSong(driver, queue[0], { playlist: SERVICE, songs: queue, position: 0 });
    await waitFor("playback", async () => (await playerState(driver)).position > 0, 10_000);

    xdotool("key", "XF86AudioPlay");
    await waitFor("the pause", async () => {
      const s = await playerState(driver);
      return !s.isPlaying && s.audio.paused;
    });
    const pausedAt = (await playerState(driver)).audio.currentTime;
    xdotool("key", "XF86AudioPlay");
    await waitFor("the resume", async () => {
      const s = await playerState(driver);
      return s.isPlaying && !s.audio.paused && s.audio.currentTime > pausedAt;
    });

    // Held for a second, the key repeats on the display; it still counts once.
    xdotool("keydown", "XF86AudioNext");
    await sleep(1000);
    xdotool("keyup", "XF86AudioNext");
    await waitFor("the next song", async () => (await playerState(driver)).songId === queue[1].id);
    await sleep(1000);
    const after = await playerState(driver);
    assert.equal(after.songId, queue[1].id);
    assert.equal(after.playlistPosition, 1);
    assert.equal(after.isPlaying, true);
  });

  test("a song the service holds twice: both places in the queue, and Tocar agora plays the one pressed", async () => {
    // The opening song sung again at the close; a service of its own, with no marks.
    const REPEAT = { id: "c0ffee00-0000-4000-8000-0000000000e3", name: "Culto com repetição" };
    const queue = [songs[0], songs[1], songs[0]];
    await playSong(driver, queue[2], { playlist: REPEAT, songs: queue, position: 2 });
    // Paused at once: past 70 % the song would be marked and its rows move.
    await (await driver.findElement(By.css('.mini-player button[title="Play/Pause (Espaço)"]'))).click();
    await waitFor("the pause", async () => (await playerState(driver)).audio.paused);
    await pressKey("f");
    await pressKey("q");
    await waitFor("the queue panel", () => driver.executeScript(`return !!document.querySelector(".queue-panel.open")`));
    const shown = await driver.executeScript(`return {
      rows: [...document.querySelectorAll(".queue-row")].map((r) => [r.getAttribute("data-song-id"), r.classList.contains("current")]),
      header: document.querySelector(".queue-header").textContent,
    }`);
    assert.deepEqual(shown.rows, [
      [songs[0].id, true],
      [songs[0].id, false],
      [songs[1].id, false],
    ]);
    assert.equal(shown.header, `FILA${REPEAT.name}3 faixas · 0 tocadas`);

    // The opening copy, second row: its own place, not the one playing.
    await driver.executeScript(`document.querySelectorAll(".queue-row")[1].querySelector('[aria-label="Tocar agora"]').click()`);
    const state = await waitFor("the opening copy to play", async () => {
      const s = await playerState(driver);
      return s.playlistPosition === 0 && s.position > 0 ? s : null;
    }, 10_000);
    assert.deepEqual(state.queue, queue.map((s) => s.id));
    await pressKey(Key.ESCAPE);
    await waitFor("the expanded player to close", () => driver.executeScript(`return !document.querySelector(".player-expanded")`));
  });
});
