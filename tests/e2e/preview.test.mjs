// The add-song dialog in the real application: a search answered by the
// yt-dlp stand-in, a result previewed through Media Source Extensions from the
// backend stand-in's storage in byte ranges (a seek far ahead fetches from a
// fragment boundary), a song added with two ministries and downloaded, and a
// failing download that leaves nothing on the backend.
import assert from "node:assert/strict";
import { closeSync, existsSync, mkdtempSync, openSync, readSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { addSongSession, hook, makeFragmentedAudio, searchFor } from "./addSongSession.mjs";
import { stopDisplay, waitFor } from "./harness.mjs";
import { inPage } from "./hooks.mjs";
import { startStandIn } from "./standin.mjs";

// Later ranges of the preview wait this long on the stand-in, so the seek
// happens while the file is still loading.
const RANGE_DELAY_MS = 4000;
const SEEK_TO = 130;

function boxTypeAt(file, offset) {
  const fd = openSync(file, "r");
  try {
    const head = Buffer.alloc(8);
    readSync(fd, head, 0, 8, offset);
    return head.subarray(4, 8).toString("latin1");
  } catch {
    return null;
  } finally {
    closeSync(fd);
  }
}

/** The preview requests the stand-in logged: [{ start, end }] in order. */
function rangedReads(log) {
  return log
    .split("\n")
    .map((line) => /^GET \/storage\/v1\/object\/public\/app-releases\/e2e-preview\/\S+ \d+ .*range=bytes=(\d+)-(\d*)/.exec(line))
    .filter(Boolean)
    .map((m) => ({ start: Number(m[1]), end: m[2] === "" ? null : Number(m[2]) }));
}

async function clickText(driver, text) {
  const button = await driver.findElement(By.xpath(`//button[normalize-space(.)="${text}"]`));
  await driver.executeScript("arguments[0].click()", button);
}

describe("add-song dialog with the streaming preview", () => {
  let backend;
  let app;
  let work;
  let previewFile;
  let orgId;
  let ytdlp;
  const priorDelay = process.env.HARMONELA_STORAGE_RANGE_DELAY_MS;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "harmonela-preview-"));
    previewFile = makeFragmentedAudio(work);
    process.env.HARMONELA_STORAGE_RANGE_DELAY_MS = String(RANGE_DELAY_MS);
    backend = await startStandIn({ logRequests: true, log: (m) => console.log(`# ${m}`) });
    ({ app, orgId, ytdlp } = await addSongSession({ backend, previewFile }));
  });

  after(async () => {
    await app?.close();
    stopDisplay();
    await backend?.stop();
    if (priorDelay === undefined) delete process.env.HARMONELA_STORAGE_RANGE_DELAY_MS;
    else process.env.HARMONELA_STORAGE_RANGE_DELAY_MS = priorDelay;
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("a result plays through Media Source Extensions and a far seek reads from a fragment boundary", async () => {
    const { driver } = app;
    await searchFor(driver, "hino de teste");
    const button = await driver.findElement(By.css(".add-song-result .preview-button"));
    await driver.executeScript("arguments[0].click()", button);

    await waitFor(
      "the preview to play",
      async () => {
        const p = await hook(driver, "preview");
        return p.playing && p.element?.currentTime > 0.3;
      },
      20_000,
    );
    const playing = await hook(driver, "preview");
    assert.match(playing.element.src, /^blob:/, "streamed through a media source, not the direct URL");
    const first = rangedReads(backend.log());
    assert.deepEqual(first[0], { start: 0, end: 2 * 1024 * 1024 - 1 });

    const before = first.length;
    await hook(driver, "seekPreview", SEEK_TO);
    await waitFor(
      "playback after the seek",
      async () => (await hook(driver, "preview")).element?.currentTime > SEEK_TO + 0.5,
      30_000,
    );
    const jumped = rangedReads(backend.log()).slice(before).filter((r) => r.start > 0);
    assert.ok(jumped.length > 0, "a ranged read after the seek");
    // The read that served the seek starts on a fragment of the file.
    const served = jumped.find((r) => boxTypeAt(previewFile, r.start) === "moof");
    assert.ok(served, `a read from a fragment boundary among ${JSON.stringify(jumped)}`);
  });

  test("adding a result with two ministries creates it, downloads it and syncs it", async () => {
    const { driver } = app;
    const first = (await hook(driver, "addSong")).results[0];
    const row = await driver.findElement(By.css(".add-song-result-main"));
    await driver.executeScript("arguments[0].click()", row);
    await waitFor("step 2", async () => (await hook(driver, "addSong")).step === 2, 15_000);
    const preview = await hook(driver, "preview");
    assert.equal(preview.previewId, null, "choosing a result stops the preview");

    const chips = await driver.findElements(By.css(".add-song-ministries .add-song-chip"));
    assert.ok(chips.length >= 2, "the demo organisation has two ministries or more");
    for (const chip of chips.slice(0, 2)) await driver.executeScript("arguments[0].click()", chip);
    await clickText(driver, "Baixar música");
    await waitFor("step 4", async () => (await hook(driver, "addSong")).step === 4, 30_000);

    const url = `https://www.youtube.com/watch?v=${first}`;
    const local = await inPage(driver, `return t.dbSelect("SELECT id FROM songs WHERE youtube_url = ?", [args[0]]);`, url);
    assert.equal(local.length, 1, "in the local library");
    const songId = local[0].id;
    assert.ok(existsSync(join(app.appLocalData, "audio", `${songId}.m4a`)), "downloaded");
    const links = await inPage(
      driver,
      `const { data, error } = await t.supabase.from("song_groups").select("group_id").eq("song_id", args[0]);
       if (error) throw new Error(error.message);
       return data.length;`,
      songId,
    );
    assert.equal(links, 2);
  });

  test("a failing download returns to step 2 with its message and leaves no song on the backend", async () => {
    const { driver } = app;
    await clickText(driver, "Adicionar outra");
    await waitFor("step 1", async () => (await hook(driver, "addSong")).step === 1);
    ytdlp.set({ YTDLP_FAIL: "download" });
    await searchFor(driver, "outro hino");
    const first = (await hook(driver, "addSong")).results[0];
    const row = await driver.findElement(By.css(".add-song-result-main"));
    await driver.executeScript("arguments[0].click()", row);
    await waitFor("step 2", async () => (await hook(driver, "addSong")).step === 2, 15_000);
    await clickText(driver, "Baixar música");
    await waitFor(
      "back in step 2 with the download's message",
      async () => {
        const s = await hook(driver, "addSong");
        return s.step === 2 && !s.saving && s.error !== null;
      },
      30_000,
    );
    assert.equal((await hook(driver, "addSong")).error, "Falha ao baixar o áudio. Tente novamente.");
    const rows = await inPage(
      driver,
      `const { data, error } = await t.supabase.from("songs").select("id").eq("org_id", args[0]).eq("youtube_url", args[1]);
       if (error) throw new Error(error.message);
       return data.length;`,
      orgId,
      `https://www.youtube.com/watch?v=${first}`,
    );
    assert.equal(rows, 0);
    const pending = await driver.executeScript(`return localStorage.getItem("harmonela_pending_song_rollbacks")`);
    assert.equal(pending, null, "no removal left pending");
  });
});
