// A signed-in application with the add-song dialog open, for the preview's
// end-to-end test and its benchmark: the yt-dlp stand-in answers searches and
// previews, whose audio is a fragmented file put in the backend stand-in's
// storage; the demo member signs in through the page's own client and the
// organisation is synced.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { launchApp, waitFor } from "./harness.mjs";
import { dataHooksReady, inPage } from "./hooks.mjs";
import { signInAndSync } from "./playerSession.mjs";
import { ytDlpStandIn } from "./ytdlp.mjs";

/**
 * `seconds` of AAC at 320 kbit/s, fragmented the way YouTube's audio-only
 * format is: ftyp, moov, one sidx listing every fragment, then moof/mdat
 * pairs of a few seconds each. Answers the file's path.
 */
export function makeFragmentedAudio(dir, seconds = 150) {
  const file = join(dir, "preview.m4a");
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}:sample_rate=48000`,
    "-f", "lavfi", "-i", `anoisesrc=d=${seconds}:c=pink:r=48000:a=0.1`,
    "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo",
    "-c:a", "aac", "-b:a", "320k",
    "-movflags", "+dash+global_sidx", "-frag_duration", "5000000",
    file,
  ]);
  return file;
}

/** Calls the hook `name` of the page with `args` and answers its value. */
export const hook = (driver, name, ...args) => inPage(driver, `return t[args[0]](...args.slice(1));`, name, ...args);

/**
 * `weekDownloads: false` switches off the week's automatic downloads, which
 * otherwise run beside whatever is measured (the demo organisation has
 * services this week).
 */
export async function addSongSession({ backend, previewFile, weekDownloads = true }) {
  const ytdlp = ytDlpStandIn({ backend, YTDLP_STEP_MS: 30, YTDLP_PREVIEW_AUDIO: previewFile });
  const app = await launchApp({ beforeLaunch: ({ appLocalData }) => ytdlp.install({ appLocalData }) });
  const { driver } = app;
  try {
    await dataHooksReady(driver);
    if (!weekDownloads) {
      // Read when the page loads: the page loads again (still signed out).
      await driver.executeScript(`localStorage.setItem("harmonela_auto_download_week", "false"); location.reload();`);
      await waitFor("the page to load again", () => driver.executeScript("return window.__harmonelaTest?.dataReady !== true"), 5000).catch(() => {});
      await dataHooksReady(driver);
    }
    await waitFor("the dialog hooks", () => driver.executeScript("return window.__harmonelaTest?.addSongReady === true"));
    const orgId = await signInAndSync(driver);
    await inPage(driver, `t.navigate("/library"); return true;`);
    await waitFor("the frame", () => driver.executeScript(`return document.querySelector(".app-frame") !== null`), 20_000);
    await hook(driver, "openAddSong");
    await waitFor("the dialog", () => driver.executeScript(`return document.querySelector(".add-song") !== null`));
    return { app, driver, orgId, ytdlp };
  } catch (e) {
    await app.close();
    throw e;
  }
}

/** Types `words` into the search field and waits for the results. */
export async function searchFor(driver, words) {
  const field = await driver.findElement({ css: 'input[placeholder="Nome da música ou artista…"]' });
  await field.clear();
  await field.sendKeys(words);
  await waitFor("search results", async () => (await hook(driver, "addSong")).results.length > 0, 20_000);
}
