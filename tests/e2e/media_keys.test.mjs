// The keyboard's media keys in the real application under Xvfb: presses sent
// with xdotool reach the page as host events through the interface's own
// event API; a held key gives one event; keys with a modifier pass on; and a
// key already grabbed by another program leaves the application running with
// the other keys.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP, launchApp, pageInvoke, sleep, startDisplay, stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";

const EVENTS = ["media-play-pause", "media-next", "media-prev"];
const HOLDER = join(dirname(APP), "hold_media_key");

function xdotool(display, ...args) {
  execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } });
}

async function startRecording(driver) {
  await waitFor("the test hooks", () => driver.executeScript("return !!window.__harmonelaTest?.shellReady"));
  await inPage(driver, "await t.recordHostEvents(args[0]);", EVENTS);
}

const heard = (driver) =>
  driver.executeScript("return window.__harmonelaTest.hostEvents.map((e) => [e.event, e.payload]);");

/**
 * Sends the keys, then one previous-track press as a marker: events arrive in
 * the order of the presses, so once the marker is in, everything the keys
 * caused is too. Answers the event names heard since the start, marker left out.
 */
async function eventsOf(app, send) {
  const before = (await heard(app.driver)).length;
  await send();
  xdotool(app.display, "key", "XF86AudioPrev");
  let events;
  await waitFor(
    "the marker press",
    async () => {
      events = (await heard(app.driver)).slice(before);
      return events.at(-1)?.[0] === "media-prev";
    },
    10_000,
  );
  for (const [, payload] of events) assert.equal(payload, null);
  return events.slice(0, -1).map(([name]) => name);
}

describe("media keys", () => {
  let app;
  before(async () => {
    app = await launchApp();
    await startRecording(app.driver);
  });
  after(async () => {
    await app?.close();
  });

  test("each press reaches the page as the key's event with payload null", async () => {
    const events = await eventsOf(app, async () => {
      for (let i = 0; i < 3; i++) xdotool(app.display, "key", "XF86AudioPlay");
      xdotool(app.display, "key", "XF86AudioNext");
      xdotool(app.display, "key", "XF86AudioPrev");
    });
    assert.deepEqual(events, ["media-play-pause", "media-play-pause", "media-play-pause", "media-next", "media-prev"]);
  });

  test("a key held for a second gives one event, and another key pressed meanwhile its own", async () => {
    const events = await eventsOf(app, async () => {
      xdotool(app.display, "keydown", "XF86AudioNext");
      await sleep(600);
      xdotool(app.display, "key", "XF86AudioPlay");
      await sleep(600);
      xdotool(app.display, "keyup", "XF86AudioNext");
      xdotool(app.display, "key", "XF86AudioNext");
    });
    assert.deepEqual(events, ["media-next", "media-play-pause", "media-next"]);
  });

  test("a key with a modifier passes on; Caps Lock and Num Lock do not get in the way", async () => {
    const withModifiers = await eventsOf(app, async () => {
      xdotool(app.display, "key", "shift+XF86AudioPlay");
      xdotool(app.display, "key", "ctrl+XF86AudioNext");
    });
    assert.deepEqual(withModifiers, []);

    for (const lock of ["Caps_Lock", "Num_Lock"]) {
      const events = await eventsOf(app, async () => {
        xdotool(app.display, "key", lock); // on
        try {
          xdotool(app.display, "key", "XF86AudioPlay");
        } finally {
          xdotool(app.display, "key", lock); // off again
        }
      });
      assert.deepEqual(events, ["media-play-pause"], `with ${lock} on`);
    }
  });
});

describe("media keys with play/pause held by another program", () => {
  let app;
  let holder;
  let holderOut = "";
  before(async () => {
    assert.ok(existsSync(HOLDER), `helper not built: ${HOLDER}`);
    const display = await startDisplay();
    holder = spawn(HOLDER, ["XF86AudioPlay"], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] });
    holder.stdout.on("data", (d) => (holderOut += d));
    await waitFor("the other program's grab", () => holderOut.includes("ready"), 5000);
    app = await launchApp();
    await startRecording(app.driver);
  });
  after(async () => {
    await app?.close();
    holder?.kill("SIGTERM");
    stopDisplay();
  });

  test("the application starts and runs, play/pause stays with the other program, the other keys work", async () => {
    const version = await pageInvoke(app.driver, "app.version");
    assert.equal(version.ok, true, version.text);

    const events = await eventsOf(app, async () => {
      xdotool(app.display, "key", "XF86AudioPlay");
      xdotool(app.display, "key", "XF86AudioNext");
    });
    assert.deepEqual(events, ["media-next"]);
    // The other program's output travels on its own pipe.
    await waitFor("the other program to receive play/pause", () => holderOut.includes("press"), 5000);

    // Still alive after the keys.
    assert.equal(JSON.parse((await pageInvoke(app.driver, "app.name")).text), "Harmonela");
  });
});
