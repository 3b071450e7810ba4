// A signed-in application with downloaded songs, for the player's end-to-end
// tests and its benchmark: the demo member signs in through the page's own
// client, the organisation is synced, and the tone fixture is placed in the
// audio folder as "<songId>.m4a" for the first `downloaded` songs.
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchApp, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { DEMO } from "./standin.mjs";

export const TONE = fileURLToPath(new URL("./fixtures/tone.m4a", import.meta.url));

/** Signs the demo member in through the page's own client, selects and syncs the first organisation; answers its id. */
export function signInAndSync(driver) {
  return inPage(
    driver,
    `const { error } = await t.supabase.auth.signInWithPassword({ email: args[0], password: args[1] });
     if (error) throw new Error(error.message);
     const { data, error: e2 } = await t.supabase.from("organizations").select("id").order("name");
     if (e2) throw new Error(e2.message);
     t.setOrgId(data[0].id);
     await t.syncOrg(data[0].id);
     return data[0].id;`,
    DEMO.email,
    DEMO.password,
  );
}

/** `launch`: options for launchApp (a tool installed before the start, say). */
export async function playerSession({ downloaded = 3, launch = {} } = {}) {
  const app = await launchApp(launch);
  const { driver } = app;
  try {
    await dataHooksReady(driver);
    await waitFor("the shell hooks", () => driver.executeScript("return window.__harmonelaTest?.shellReady === true"));
    const orgId = await signInAndSync(driver);
    const songs = await inPage(
      driver,
      `return t.dbSelect("SELECT id, title, artist, thumbnail_url, duration_seconds FROM songs WHERE org_id = ? ORDER BY title", [args[0]]);`,
      orgId,
    );
    if (songs.length < downloaded + 1) throw new Error(`the demo organisation has only ${songs.length} songs`);
    const audioDir = join(app.appLocalData, "audio");
    mkdirSync(audioDir, { recursive: true });
    for (const s of songs.slice(0, downloaded)) copyFileSync(TONE, join(audioDir, `${s.id}.m4a`));
    await inPage(driver, `t.navigate("/library"); return true;`);
    await waitFor("the frame", () => driver.executeScript(`return document.querySelector(".app-frame") !== null`), 20_000);
    return { app, driver, orgId, songs };
  } catch (e) {
    await app.close();
    throw e;
  }
}

/** The player's state as the test hooks report it. */
export const playerState = (driver) => driver.executeScript("return window.__harmonelaTest.player()");

/** The media events since `since` (page clock), as {type, at, src, sounding}. */
export const mediaEvents = (driver, since = 0) =>
  driver.executeScript("return window.__harmonelaTest.mediaEvents.filter((e) => e.at >= arguments[0])", since);

/** Starts a song (with an optional queue context) the way a screen does. */
export async function playSong(driver, song, context) {
  const outcome = await inPage(driver, "return t.playSong(args[0], args[1] ?? undefined);", song, context ?? null);
  if (outcome !== "started") throw new Error(`playback did not start: ${outcome}`);
}

/**
 * A service of the selected organisation that runs now: from an hour before
 * today's midnight (before any other service that runs today) to 23:59, its
 * first `count` songs by title in one section, synced, and their audio
 * placed in `appLocalData`. Answers { id, songs } (the song ids in order).
 */
export async function serviceRunningNow(driver, appLocalData, name, count) {
  const orgId = await inPage(driver, `return t.getOrgId();`);
  const made = await inPage(
    driver,
    `const [orgId, name, count, at, end] = args;
     const { data, error } = await t.supabase.rpc("create_playlist", { p_org_id: orgId, p_name: name, p_scheduled_at: at, p_scheduled_end: end });
     if (error || !data?.ok) throw new Error(error?.message ?? JSON.stringify(data));
     const songs = await t.dbSelect("SELECT id FROM songs WHERE org_id = ? ORDER BY title LIMIT ?", [orgId, count]);
     const section = crypto.randomUUID();
     for (const s of songs) {
       const r = await t.supabase.rpc("add_song_to_playlist", { p_playlist_id: data.id, p_song_id: s.id, p_section_id: section, p_group_id: null, p_section_label: "Abertura" });
       if (r.error || !r.data?.ok) throw new Error(r.error?.message ?? JSON.stringify(r.data));
     }
     await t.syncOrg(orgId);
     return { id: data.id, songs: songs.map((s) => s.id) };`,
    orgId,
    name,
    count,
    new Date(new Date().setHours(0, 0, 0, 0) - 3_600_000).toISOString(),
    new Date(new Date().setHours(23, 59, 0, 0)).toISOString(),
  );
  const audioDir = join(appLocalData, "audio");
  mkdirSync(audioDir, { recursive: true });
  for (const id of made.songs) copyFileSync(TONE, join(audioDir, `${id}.m4a`));
  return made;
}
