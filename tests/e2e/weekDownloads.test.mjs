// The week's songs download by themselves: the second demo church has one
// service in three days with three songs; signed in there, its songs come
// down with no click through the yt-dlp stand-in while the services list
// counts them, a badge clicked meanwhile goes first, and with the switch off
// nothing is queued until it is turned on.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { launchApp, sleep, stopDisplay, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { DEMO, startStandIn } from "./standin.mjs";
import { ytDlpStandIn } from "./ytdlp.mjs";

const MEMBER = { email: "outra@harmonela.local", password: DEMO.password };
const SWITCH = "Baixar automaticamente as músicas da semana";

/**
 * Signs the member in, adds a song outside the service when `extraVideo` is
 * given, syncs; answers the service's song ids in order and the extra song.
 */
async function signIn(driver, extraVideo = null) {
  await dataHooksReady(driver);
  await waitFor("the media hooks", () => driver.executeScript("return window.__harmonelaTest?.mediaReady === true"));
  return inPage(
    driver,
    `const { data: auth, error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
     if (error) throw new Error(error.message);
     const { data: orgs } = await t.supabase.from("organizations").select("id");
     const orgId = orgs[0].id;
     let extra = null;
     if (args[2]) {
       const { data, error: e2 } = await t.supabase.from("songs").insert({
         org_id: orgId, youtube_url: "https://www.youtube.com/watch?v=" + args[2], title: "Fora da Semana",
         artist: "Teste", duration_seconds: 200, song_type: "normal", added_by: auth.user.id,
       }).select("id").single();
       if (e2) throw new Error(e2.message);
       extra = data;
     }
     t.setOrgId(orgId);
     await t.syncOrg(orgId);
     const rows = await t.dbSelect(
       "SELECT ps.song_id FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id WHERE p.org_id = ? ORDER BY ps.position",
       [orgId]);
     return { week: rows.map((r) => r.song_id), extra: extra?.id ?? null };`,
    MEMBER.email,
    MEMBER.password,
    extraVideo,
  );
}

const queue = (driver) => inPage(driver, "return t.downloadQueue();");
const lineText = (driver) =>
  driver.executeScript(`const line = document.querySelector(".week-prep-line"); return line ? line.textContent : null;`);

describe("the week's automatic downloads", () => {
  let backend;
  before(async () => {
    backend = await startStandIn();
  });
  after(async () => {
    await backend?.stop();
    stopDisplay();
  });

  test("a service's missing songs download with no click, the line counts up, and a badge click goes first", async () => {
    // The first run is slow, so that the badge can be clicked while it runs.
    const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 1500 });
    const app = await launchApp({ beforeLaunch: ytdlp.install });
    try {
      const { driver } = app;
      const { week, extra } = await signIn(driver, "extraSong01");
      assert.equal(week.length, 3);
      const audio = join(app.appLocalData, "audio");
      await inPage(driver, `t.navigate("/library"); return true;`);

      await waitFor("the first automatic download", () => ytdlp.runs().some((r) => r.event === "start"), 20_000);
      const waiting = await queue(driver);
      assert.deepEqual(
        Object.fromEntries(Object.entries(waiting).map(([id, e]) => [id, `${e.lane} ${e.state}`])),
        { [week[0]]: "auto downloading", [week[1]]: "auto queued", [week[2]]: "auto queued" },
      );
      const badge = await waitFor(
        "the extra song's badge",
        async () => (await driver.findElements(By.css(`[data-song-id="${extra}"] [aria-label="Baixar pro dispositivo"]`)))[0],
        20_000,
      );
      await badge.click();
      assert.deepEqual((await queue(driver))[extra], { state: "queued", progress: 0, youtubeUrl: "https://www.youtube.com/watch?v=extraSong01", lane: "hand" });
      ytdlp.set({ YTDLP_STEP_MS: 150 });

      await inPage(driver, `t.navigate("/services"); return true;`);
      const seen = [];
      await waitFor(
        "every song's file",
        async () => {
          const text = await lineText(driver);
          if (text && seen.at(-1) !== text) seen.push(text);
          return [...week, extra].every((id) => existsSync(join(audio, `${id}.m4a`)));
        },
        90_000,
      );
      await waitFor("the line to go", async () => (await lineText(driver)) === null, 5_000);

      const order = ytdlp.runs().filter((r) => r.event === "start").map((r) => r.subject);
      const videoOf = async (id) =>
        (await inPage(driver, "return t.dbSelect('SELECT youtube_url FROM songs WHERE id = ?', [args[0]]);", id))[0].youtube_url.slice(-11);
      assert.deepEqual(order, [await videoOf(week[0]), "extraSong01", await videoOf(week[1]), await videoOf(week[2])]);
      for (const step of ["0 de 3", "1 de 3", "2 de 3"])
        assert.ok(seen.includes(`Preparando a semana: ${step} músicas baixadas`), seen.join(" | "));
      assert.equal(await (await driver.findElement(By.css('[role="switch"]'))).isSelected(), true);
    } finally {
      await app.close();
    }
  });

  test("a stored link that names no video reaches no tool: the song's badge says why", async () => {
    // Planted below the rules, as a row stored before them would be: the
    // browser reads the host as YouTube's, the tool as another one.
    const planted = "5a1e0000-aaaa-4bbb-8ccc-000000000001";
    const hostile = "https://www.youtube.com\\@127.0.0.1:54321/watch?v=hostileAAAA";
    backend.ownerSql(`
      alter table public.songs disable trigger songs_youtube_url_names_video;
      insert into public.songs (id, org_id, youtube_url, title, artist, duration_seconds, song_type, added_by)
      select '${planted}', id, '${hostile}', 'Link Plantado', 'Teste', 200, 'normal', owner_id
        from public.organizations where name = 'Comunidade Nova Aliança';
      insert into public.playlist_songs (playlist_id, section_id, song_id, position)
      select playlist_id, section_id, '${planted}', max(position) + 1
        from public.playlist_songs where playlist_id = md5('demo:alianca:service')::uuid
       group by playlist_id, section_id;
      alter table public.songs enable trigger songs_youtube_url_names_video;`);
    const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 50 });
    const app = await launchApp({ beforeLaunch: ytdlp.install });
    try {
      const { driver } = app;
      const { week } = await signIn(driver);
      assert.equal(week.at(-1), planted);
      const fine = week.slice(0, -1);
      await inPage(driver, `t.navigate("/library"); return true;`);
      await waitFor(
        "the week's other files and the planted song's refusal",
        async () =>
          fine.every((id) => existsSync(join(app.appLocalData, "audio", `${id}.m4a`))) &&
          (await queue(driver))[planted]?.state === "error",
        60_000,
      );
      const refusal = "URL inválida. Cole o link completo do YouTube.";
      assert.equal((await queue(driver))[planted].error, refusal);
      // One run for each of the other songs, each given the watch page alone.
      const starts = ytdlp.runs().filter((r) => r.event === "start");
      assert.equal(starts.length, fine.length, JSON.stringify(starts));
      assert.ok(starts.every((r) => !r.subject.includes("hostile")), JSON.stringify(starts));

      const badge = await waitFor(
        "the planted song's badge",
        async () => (await driver.findElements(By.css(`[data-song-id="${planted}"] button.dbadge.failed`)))[0],
        20_000,
      );
      assert.equal(await badge.getAttribute("title"), refusal);
      // Asked again by hand, it is refused again, and still nothing runs.
      await badge.click();
      await waitFor("the refusal again", async () => (await queue(driver))[planted]?.state === "error", 10_000);
      assert.equal(ytdlp.runs().filter((r) => r.event === "start").length, fine.length);
    } finally {
      await app.close();
      backend.ownerSql(`delete from public.songs where id = '${planted}';`);
    }
  });

  test("with the switch off nothing is queued; turned on, the week's songs are", async () => {
    const ytdlp = ytDlpStandIn({ YTDLP_STEP_MS: 50 });
    const app = await launchApp({ beforeLaunch: ytdlp.install });
    try {
      const { driver } = app;
      await waitFor("the media hooks", () => driver.executeScript("return window.__harmonelaTest?.mediaReady === true"));
      await inPage(driver, "t.setAutoDownloadWeek(false); return true;");
      const { week } = await signIn(driver);
      await inPage(driver, `t.navigate("/services"); return true;`);
      const toggle = await waitFor("the switch", async () => (await driver.findElements(By.css('[role="switch"]')))[0], 20_000);
      assert.equal(await toggle.isSelected(), false);
      assert.equal(await driver.findElement(By.css(".auto-download-switch")).getText(), SWITCH);
      // The start-up sync has run by now; give a wrong queueing time to show.
      await inPage(driver, "await t.syncOrg(t.getOrgId()); return true;");
      await sleep(1000);
      assert.deepEqual(await queue(driver), {});
      assert.deepEqual(ytdlp.runs(), []);

      await driver.findElement(By.css(".auto-download-switch")).click();
      await waitFor(
        "the week's files",
        () => week.every((id) => existsSync(join(app.appLocalData, "audio", `${id}.m4a`))),
        60_000,
      );
      assert.equal(await inPage(driver, "return localStorage.getItem('harmonela_auto_download_week');"), "true");
    } finally {
      await app.close();
    }
  });
});
