// Puts the yt-dlp stand-in (fixtures/yt-dlp, whose head lists what it answers
// and its settings) where the application looks for an installed tool, so
// downloads, look-ups and previews run without YouTube.
//
//   const ytdlp = ytDlpStandIn({ backend, YTDLP_STEP_MS: 50 });
//   const app = await launchApp({ beforeLaunch: ytdlp.install });
//   ytdlp.set({ YTDLP_FAIL: "download" });   // next runs fail (read at every run)
//   ytdlp.runs();                            // [{ at, event, mode, subject, code }]
//   installFfmpeg(app.appLocalData);         // this system's ffmpeg, for the export
//
// `backend` (from startStandIn) makes previews real: the stand-in copies a
// fragmented copy of the tone into the backend's public storage and answers
// its address there. `clock` (the download benchmark's tests/bench/tool_clock
// program) is installed as the tool in front of the script, and `clocks()`
// reads what it noted.
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const YT_DLP = fileURLToPath(new URL("./fixtures/yt-dlp", import.meta.url));
export const TONE = fileURLToPath(new URL("./fixtures/tone.m4a", import.meta.url));

const quote = (value) => `'${String(value).replaceAll("'", `'\\''`)}'`;

/** `settings`: the stand-in's variables by name, plus `backend` for previews. */
export function ytDlpStandIn({ backend, clock, ...settings } = {}) {
  let bin = null;
  let current = { YTDLP_AUDIO: TONE, ...settings };
  // The script reads its settings from "<its own path>.env".
  const script = clock ? "yt-dlp.standin" : "yt-dlp";

  const write = () => {
    if (!bin) return;
    const lines = Object.entries(current)
      .filter(([, v]) => v !== undefined && v !== null)
      .map(([k, v]) => `${k}=${quote(v)}\n`);
    writeFileSync(join(bin, `${script}.env`), lines.join(""));
  };

  return {
    /** For launchApp's beforeLaunch (or any time before the first run). */
    install({ appLocalData }) {
      bin = join(appLocalData, "bin");
      mkdirSync(bin, { recursive: true });
      copyFileSync(YT_DLP, join(bin, script));
      chmodSync(join(bin, script), 0o700);
      if (clock) {
        copyFileSync(clock, join(bin, "yt-dlp"));
        chmodSync(join(bin, "yt-dlp"), 0o700);
      }
      current.YTDLP_LOG ??= join(bin, "yt-dlp.log");
      if (backend) {
        // Media Source Extensions take fragmented MP4 only, as YouTube serves it.
        const preview = join(bin, "preview.m4a");
        if (!existsSync(preview))
          execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", current.YTDLP_AUDIO, "-c", "copy",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", preview]);
        current.YTDLP_PREVIEW_AUDIO ??= preview;
        current.YTDLP_PREVIEW_DIR ??= join(backend.dir, "storage/app-releases/e2e-preview");
      }
      write();
    },
    /** Changes settings for the runs that start from now on (undefined removes one). */
    set(changes) {
      current = { ...current, ...changes };
      write();
    },
    /** The runs so far, in the order they started and ended. */
    runs() {
      const log = current.YTDLP_LOG;
      if (!log || !existsSync(log)) return [];
      return readFileSync(log, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const [at, event, mode, ...rest] = line.split(" ");
          const code = event === "end" ? Number(rest.pop()) : undefined;
          return { at: Number(at), event, mode, subject: rest.join(" "), code };
        });
    },
    /** With `clock`: one entry per run, its moments in epoch milliseconds (0: did not come). */
    clocks() {
      const path = bin && join(bin, "yt-dlp.clock");
      if (!path || !existsSync(path)) return [];
      return readFileSync(path, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const [begin, first, last, end, code, pid, ...target] = line.split(" ");
          const ms = (us) => Number(us) / 1000;
          return { begin: ms(begin), first: ms(first), last: ms(last), end: ms(end), code: Number(code), pid: Number(pid), target: target.join(" ") };
        });
    },
  };
}

/** This system's ffmpeg installed as the application's own (the export runs it). */
export function installFfmpeg(appLocalData) {
  const bin = join(appLocalData, "bin");
  mkdirSync(bin, { recursive: true });
  const system = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim();
  copyFileSync(system, join(bin, "ffmpeg"));
  chmodSync(join(bin, "ffmpeg"), 0o700);
}
