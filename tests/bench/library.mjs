// Figures of the library screen with a large organisation in the real
// application (the test build) against the backend stand-in: 5,000 songs
// synced into the local cache, every one with its audio file in the audio
// folder. Prints figures, and a summary of each target beside its floor
// measured in the same run with MISSED beside a figure over it; asserts
// nothing.
// - first paint: from navigating to "/library" to the first frame after the
//   list's rows are in the page (the first visit, which reads the cache,
//   once the sign-in's own calls, the audio folder's first listing among
//   them, have settled; and the median of later visits);
// - one search keystroke: from the input event to the list updated (the work
//   of the keystroke, everything it queued included: the rows beyond the
//   view are mounted after the rows in view; it ends after a round of tasks
//   in which the list did not change) and to the next frame after it; the
//   part of it spent in the input event itself (the interface's render and
//   commit, with the style and layout that its measuring of the list forces);
//   and, typed again, from the input event to the first frame drawn after it
//   (the rows in view in it); apart for the keystrokes that keep the songs
//   in view and those that change them (only these repaint the list area);
// - what the frame alone costs: repainting the list area with nothing in it
//   changed (software rendering: the floor of any keystroke that changes the
//   rows on screen);
// - the keystroke's floor: a bare page in the same web view (after the
//   figures above, in place of the application's document) with as many rows
//   as the list shows, of the same size and fonts, whose texts are all
//   swapped at once, to the next frame; printed too, the same swaps timed as
//   a keystroke is (a round of tasks before the frame), and a keystroke that
//   only changes the field's text, without its input event, timed as the
//   others: what the measure shows when the interface does nothing;
// - memory: the proportional set size of the application's processes (the
//   host, the web view's web and network processes) with the library on
//   screen and a song playing, beside that of the bare window at its first
//   script, launched after it; the same at the frame, before the first visit
//   (what the interface holds before the library); each with its anonymous
//   part, which other windows on the machine do not move (BENCH_SMAPS_DIR:
//   where each process's mappings are saved, at the frame, with the list and
//   playing);
// - host calls: every call the page makes to the host from the navigation to
//   the painted list, by command, beside the number of cards mounted; and the
//   calls made while scrolling through the list.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchApp, stopDisplay, waitFor } from "../e2e/harness.mjs";
import { dataHooksReady, inPage } from "../e2e/hooks.mjs";
import { DEMO, startStandIn } from "../e2e/standin.mjs";
import { ORG, SIZES, seed } from "./largeOrg.mjs";
import { mediaEvents, playSong, TONE } from "../e2e/playerSession.mjs";
import { anonText, buildBlankWindow, familyPss, hostOf, measureBlank, missed, pssText, saveSmaps } from "./startFloor.mjs";

const VISITS = 6;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

// Installed once in the page: a record of the host calls (they all go through
// fetch to the bridge path) and a helper that waits for a condition and then
// for the frame that shows it.
const INSTALL = `
  if (!window.__benchCalls) {
    window.__benchCalls = [];
    const original = window.fetch;
    window.fetch = function (input, init) {
      if (String(input && input.url ? input.url : input).includes("/__ipc")) {
        let cmd = "?";
        try { cmd = JSON.parse(init.body).cmd; } catch {}
        window.__benchCalls.push(cmd);
      }
      return original.apply(this, arguments);
    };
    window.__benchPainted = (test) => new Promise((resolve, reject) => {
      const limit = performance.now() + 30000;
      const step = () => {
        if (test()) {
          // The frame that draws the change, then the moment after it.
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
          return;
        }
        if (performance.now() > limit) return reject(new Error("not painted in 30 s"));
        requestAnimationFrame(step);
      };
      step();
    });
  }
  return true;`;

async function visit(driver) {
  return inPage(
    driver,
    `t.navigate("/manage");
     await window.__benchPainted(() => !document.querySelector(".library"));
     window.__benchCalls.length = 0;
     const t0 = performance.now();
     t.navigate("/library");
     const t1 = await window.__benchPainted(() => document.querySelector(".library-list [role=listitem]") !== null);
     return {
       ms: t1 - t0,
       calls: [...window.__benchCalls],
       cards: document.querySelectorAll(".song-card").length,
       playable: document.querySelectorAll(".song-card .song-play").length,
     };`,
  );
}

// Types each text into the search as one input event, `pause` ms after the
// one before; `measure` (the body of an async function of t0) answers what
// is recorded for it.
function typing(driver, texts, pause, measure, dispatch = true) {
  return inPage(
    driver,
    `const input = document.querySelector(".library-search input");
     const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     const afterTasks = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0); });
     // Rounds of tasks until one leaves the list as it was.
     const listSettled = async () => {
       for (;;) {
         let changed = false;
         const watch = new MutationObserver(() => (changed = true));
         watch.observe(document.querySelector(".library"), { childList: true, subtree: true, characterData: true, attributes: true });
         const end = await afterTasks();
         watch.disconnect();
         if (!changed) return end;
       }
     };
     const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
     const rows = () => document.querySelectorAll(".library-list [role=listitem]").length;
     // The songs of the cards in view, top to bottom.
     const inView = () => {
       const list = document.querySelector(".library-list");
       if (!list) return "";
       const box = list.getBoundingClientRect();
       return [...list.querySelectorAll(".song-card")]
         .filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; })
         .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
         .map((c) => c.dataset.songId).join(" ");
     };
     const out = [];
     const before0 = input.value;
     for (const text of args[0]) {
       await new Promise((r) => setTimeout(r, args[1]));
       const before = inView();
       const t0 = performance.now();
       setValue.call(input, text);
       if (args[2]) input.dispatchEvent(new Event("input", { bubbles: true }));
       const script = performance.now() - t0;
       const measured = await (async (t0) => { ${measure} })(t0);
       out.push({ text, script, ...measured, newRows: inView() !== before });
     }
     if (!args[2]) setValue.call(input, before0);
     return out;`,
    texts,
    pause,
    dispatch,
  );
}

const keystrokes = (driver, texts, dispatch = true) =>
  typing(
    driver,
    texts,
    30,
    `const work = (await listSettled()) - t0;
     const frame = (await nextFrame()) - t0;
     return { work, frame, rows: rows(), empty: document.body.textContent.includes("Nenhuma música encontrada") };`,
    dispatch,
  );

// The same measure of keystrokes that change nothing but the field's text:
// its value set without the input event, so the interface does no work.
// What the measure itself shows for a keystroke that costs nothing: the
// list settles in a round of tasks that runs after the frame drawing the
// field, so the frame it then waits for is the one after.
const fieldAlone = (driver, texts) => keystrokes(driver, texts, false);

// After a pause in which everything the keystroke before queued has settled.
const firstFrames = (driver, texts) => typing(driver, texts, 300, `return { frame: (await nextFrame()) - t0, rows: rows() };`);

// The list area repainted with nothing in it changed: a background too faint
// to see switched on and off in an animation frame, up to the next task.
function repaints(driver) {
  return inPage(
    driver,
    `const list = document.querySelector(".library-list");
     const out = [];
     for (let i = 0; i < 25; i++) {
       await new Promise((r) => setTimeout(r, 30));
       out.push(await new Promise((done) => requestAnimationFrame(() => {
         list.style.backgroundColor = i % 2 ? "" : "rgba(0, 0, 0, 0.01)";
         const t0 = performance.now();
         const c = new MessageChannel();
         c.port1.onmessage = () => done(performance.now() - t0);
         c.port2.postMessage(0);
       })));
     }
     list.style.backgroundColor = "";
     return { ms: out, width: list.clientWidth, height: list.clientHeight };`,
  );
}

// The shape of the list as it shows now: its box, the rows in view and the
// fonts of their two lines.
const listShape = (driver) =>
  driver.executeScript(
    `const list = document.querySelector(".library-list");
     const box = list.getBoundingClientRect();
     const cards = [...list.querySelectorAll(".song-card")].filter((c) => {
       const r = c.getBoundingClientRect();
       return r.bottom > box.top && r.top < box.bottom;
     });
     const font = (css) => { const el = cards[0].querySelector(css); const st = getComputedStyle(el); return st.font; };
     const r = cards[0].getBoundingClientRect();
     return { width: box.width, height: box.height, rows: cards.length, rowWidth: r.width, rowHeight: r.height,
              titleFont: font(".song-title"), metaFont: font(".song-meta") };`,
  );

// The bare page: the application's document replaced by rows of the list's
// shape; each sample swaps every row's two texts and waits for the frame.
function rowSwaps(driver, shape) {
  return inPage(
    driver,
    `const shape = args[0];
     document.open();
     document.write("<!doctype html><html><body style='margin:0'></body></html>");
     document.close();
     const area = document.createElement("div");
     area.style.cssText = "width:" + shape.width + "px;height:" + shape.height + "px;overflow:hidden";
     const lines = [];
     for (let i = 0; i < shape.rows; i++) {
       const row = document.createElement("div");
       row.style.cssText = "width:" + shape.rowWidth + "px;height:" + shape.rowHeight + "px";
       const title = document.createElement("div");
       title.style.font = shape.titleFont;
       const meta = document.createElement("div");
       meta.style.font = shape.metaFont;
       row.append(title, meta);
       area.append(row);
       lines.push([title, meta]);
     }
     document.body.append(area);
     const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
     const afterTasks = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
     const swaps = async (settle) => {
       const out = [];
       for (let k = 0; k < 26; k++) {
         await new Promise((r) => setTimeout(r, 30));
         const t0 = performance.now();
         lines.forEach(([title, meta], i) => {
           title.textContent = "Canção " + (k * 131 + i * 17) % 5000;
           meta.textContent = "artista " + (k * 7 + i) % 50 + " · 4:0" + (i % 10);
         });
         if (settle) await afterTasks();
         out.push((await nextFrame()) - t0);
       }
       // The first sample lays the page out for the first time.
       return out.slice(1);
     };
     const plain = await swaps(false);
     // As a keystroke is measured: a round of tasks before asking for the frame.
     const settled = await swaps(true);
     return { plain, settled };`,
    shape,
  );
}

// The application's memory with the list on screen and a song playing (a
// real file for the first song; the others stay empty).
async function memoryPlaying(driver, app, song) {
  copyFileSync(TONE, join(app.appLocalData, "audio", `${song.id}.m4a`));
  await inPage(driver, `document.querySelector(".library-list").scrollTop = 0; return true;`);
  const host = hostOf(app).pid;
  const still = familyPss(host);
  saveSmaps(host, "still");
  await playSong(driver, song);
  await waitFor("the song playing", async () => (await mediaEvents(driver)).some((e) => e.type === "playing"), 15_000);
  await new Promise((r) => setTimeout(r, 1000));
  const onScreen = await driver.executeScript(`return document.querySelectorAll(".library-list .song-card").length`);
  saveSmaps(host, "playing");
  return { still, playing: familyPss(host), cards: onScreen };
}

async function scrollCalls(driver) {
  return inPage(
    driver,
    `const list = document.querySelector(".library-list");
     window.__benchCalls.length = 0;
     for (let i = 1; i <= 40; i++) {
       list.scrollTop = (list.scrollHeight - list.clientHeight) * i / 40;
       list.dispatchEvent(new Event("scroll"));
       await new Promise((r) => requestAnimationFrame(r));
     }
     await new Promise((r) => setTimeout(r, 300));
     return { calls: [...window.__benchCalls], cards: document.querySelectorAll(".song-card").length };`,
  );
}

// Keystrokes that kept the songs in view and those that changed them.
const apart = (keystrokes) =>
  [
    ["keep the songs in view", keystrokes.filter((k) => !k.newRows)],
    ["change the songs in view", keystrokes.filter((k) => k.newRows)],
  ].filter(([, group]) => group.length > 0);

const byCommand = (calls) => {
  const counts = {};
  for (const c of calls) counts[c] = (counts[c] ?? 0) + 1;
  return Object.entries(counts)
    .map(([c, n]) => `${c} ×${n}`)
    .join(", ");
};

const backend = await startStandIn({ log: (m) => console.error(m) });
let app;
try {
  seed(backend.dir);
  app = await launchApp();
  const { driver } = app;
  await dataHooksReady(driver);
  await waitFor("the shell hooks", () => driver.executeScript("return window.__harmonelaTest?.shellReady === true"));
  const songIds = await inPage(
    driver,
    `const { error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
     if (error) throw new Error(error.message);
     t.setOrgId(args[2]);
     await t.syncOrg(args[2]);
     return (await t.dbSelect("SELECT id FROM songs WHERE org_id = ?", [args[2]])).map((r) => r.id);`,
    DEMO.email,
    DEMO.password,
    ORG,
  );
  if (songIds.length !== SIZES.songs) throw new Error(`synced ${songIds.length} songs, expected ${SIZES.songs}`);
  const audio = join(app.appLocalData, "audio");
  mkdirSync(audio, { recursive: true });
  for (const id of songIds) writeFileSync(join(audio, `${id}.m4a`), "");
  await inPage(driver, `t.navigate("/manage"); return true;`);
  await waitFor("the frame", () => driver.executeScript(`return document.querySelector(".app-frame") !== null`), 20_000);
  await driver.executeScript(INSTALL);
  // The sign-in's own aftermath (the frame's first calls, the start's sync)
  // is not the library's: the first visit starts once the page has made no
  // host call for a second and a half.
  await inPage(
    driver,
    `const limit = performance.now() + 30000;
     let seen = -1;
     let since = performance.now();
     while (performance.now() - since < 1500 && performance.now() < limit) {
       if (window.__benchCalls.length !== seen) {
         seen = window.__benchCalls.length;
         since = performance.now();
       }
       await new Promise((r) => setTimeout(r, 100));
     }
     return true;`,
  );

  saveSmaps(hostOf(app).pid, "frame");
  const atFrame = familyPss(hostOf(app).pid);
  const visits = [];
  for (let i = 0; i < VISITS; i++) visits.push(await visit(driver));
  const [first, ...later] = visits;

  const texts = ["C", "Ca", "Can", "Canç", "Cançã", "Canção", "Canção ", "Canção 4", "Canção 49", "Canção 499", "Canção 4999", "", "artista 12", "ARTISTA 1", ""];
  const typed = await keystrokes(driver, texts);
  const drawn = await firstFrames(driver, texts);
  const alone = await fieldAlone(driver, texts);
  const floor = await repaints(driver);
  const scrolled = await scrollCalls(driver);
  await visit(driver);
  const [song] = await inPage(
    driver,
    `return t.dbSelect("SELECT id, title, artist, thumbnail_url, duration_seconds FROM songs WHERE org_id = ? ORDER BY title LIMIT 1", [args[0]]);`,
    ORG,
  );
  const shape = await listShape(driver);
  const memory = await memoryPlaying(driver, app, song);
  const { plain: swaps, settled: swapsSettled } = await rowSwaps(driver, shape);
  await app.close();
  app = null;
  const blank = await measureBlank(buildBlankWindow());

  console.log(`Library, ${songIds.length} songs, ${songIds.length} audio files`);
  console.log(`first paint, first visit (reads the cache): ${ms(first.ms)}; ${first.playable} of ${first.cards} cards with the play control`);
  console.log(`first paint, later visits: median ${ms(median(later.map((v) => v.ms)))} (min ${ms(Math.min(...later.map((v) => v.ms)))}, max ${ms(Math.max(...later.map((v) => v.ms)))}, ${later.length} visits)`);
  const works = typed.map((k) => k.work);
  const frames = typed.map((k) => k.frame);
  console.log(`search keystroke, work: median ${ms(median(works))}, max ${ms(Math.max(...works))} (${typed.length} keystrokes)`);
  console.log(`search keystroke, to the next frame: median ${ms(median(frames))}, max ${ms(Math.max(...frames))}`);
  const scripts = typed.map((k) => k.script);
  console.log(`search keystroke, in the input event itself: median ${ms(median(scripts))}, max ${ms(Math.max(...scripts))}`);
  for (const [what, group] of apart(typed)) {
    const of = (key) => `median ${ms(median(group.map((k) => k[key])))}, max ${ms(Math.max(...group.map((k) => k[key])))}`;
    console.log(`  keystrokes that ${what} (${group.length}): work ${of("work")}; input event ${of("script")}; to the next frame ${of("frame")}`);
  }
  for (const k of typed) console.log(`  "${k.text}": work ${ms(k.work)} (input event ${ms(k.script)}), frame ${ms(k.frame)}, rows mounted ${k.rows}${k.empty ? " (empty list)" : ""}${k.newRows ? ", songs in view changed" : ""}`);
  const firsts = drawn.map((k) => k.frame);
  console.log(`search keystroke, typed again, to the first frame drawn after it: median ${ms(median(firsts))}, max ${ms(Math.max(...firsts))}`);
  for (const [what, group] of apart(drawn)) {
    console.log(`  keystrokes that ${what} (${group.length}): median ${ms(median(group.map((k) => k.frame)))}, max ${ms(Math.max(...group.map((k) => k.frame)))}`);
  }
  console.log(`  ${drawn.map((k) => `"${k.text}" ${ms(k.frame)} (${k.rows} rows)`).join(", ")}`);
  console.log(`repainting the list area (${floor.width}×${floor.height}) with nothing changed: median ${ms(median(floor.ms))}, min ${ms(Math.min(...floor.ms))}, max ${ms(Math.max(...floor.ms))}`);
  console.log(`bare page swapping the texts of ${shape.rows} rows (${shape.width}×${shape.height}): median ${ms(median(swaps))}, min ${ms(Math.min(...swaps))}, max ${ms(Math.max(...swaps))}`);
  console.log(`  the same swaps measured as the keystrokes are (a round of tasks, then the next frame): median ${ms(median(swapsSettled))}, min ${ms(Math.min(...swapsSettled))}, max ${ms(Math.max(...swapsSettled))}`);
  const aloneFrames = alone.map((k) => k.frame);
  console.log(`the field's text changed alone (no input event, no interface work), measured as the keystrokes are: median ${ms(median(aloneFrames))}, min ${ms(Math.min(...aloneFrames))}, max ${ms(Math.max(...aloneFrames))}`);
  const memoryLine = (what, pss) => console.log(`  ${what} ${pss.mb.toFixed(1)} (${pssText(pss)}); ${anonText(pss)}`);
  console.log(`memory (proportional set size, MiB; each process's anonymous memory after it):`);
  memoryLine("at the frame, before the first visit", atFrame);
  memoryLine(`library on screen (${memory.cards} cards), before playing`, memory.still);
  memoryLine("and a song playing", memory.playing);
  memoryLine("bare window at its first script", blank.pss);
  const over = (pss) => `+${(pss.mb - blank.pss.mb).toFixed(1)} (anonymous +${(pss.anonMb - blank.pss.anonMb).toFixed(1)})`;
  console.log(`  over the bare window: at the frame ${over(atFrame)}, with the library and a song playing ${over(memory.playing)}`);
  console.log(`host calls for the first screen, first visit: ${first.calls.length} for ${first.cards} cards mounted (${byCommand(first.calls)})`);
  console.log(`host calls for the first screen, later visits: ${later.map((v) => v.calls.length).join(", ")} for ${later[0].cards} cards (${byCommand(later[0].calls)})`);
  console.log(`host calls while scrolling from top to bottom: ${scrolled.calls.length} (${byCommand(scrolled.calls) || "none"}), ${scrolled.cards} cards mounted at the end`);

  // The targets, each over every run (the worst), beside its floor.
  const repaint = median(floor.ms);
  const swap = median(swaps);
  const changing = typed.filter((k) => k.newRows);
  const keeping = typed.filter((k) => !k.newRows);
  const worst = (xs) => (xs.length ? Math.max(...xs) : 0);
  const judged = [
    ["first paint, first visit", first.ms, "—", 300],
    ["first paint, later visits (worst)", worst(later.map((v) => v.ms)), "—", 150],
    ["keystroke changing the songs in view, to its frame (worst)", worst(changing.map((k) => k.frame)), `bare row swap ${ms(swap)}`, swap + 8],
    ["  the interface's own part, input event (worst)", worst(changing.map((k) => k.script)), "—", 8],
    ["keystroke keeping the songs in view, to its frame (worst)", worst(keeping.map((k) => k.frame)), `repaint ${ms(repaint)}`, 16],
  ];
  console.log("| figure | value | floor | target | |");
  console.log("|---|---|---|---|---|");
  for (const [label, value, floorText, target] of judged)
    console.log(`| ${label} | ${ms(value)} | ${floorText} | ≤ ${ms(target)} | ${missed(value, target)} |`);
  const memoryTarget = blank.pss.mb + 60;
  console.log(`| memory, library on screen and a song playing | ${memory.playing.mb.toFixed(1)} MiB | bare window ${blank.pss.mb.toFixed(1)} MiB | ≤ ${memoryTarget.toFixed(1)} MiB | ${missed(memory.playing.mb, memoryTarget)} |`);
} finally {
  await app?.close();
  stopDisplay();
  await backend.stop();
}
