// Short runs of the tools besides downloads: a pasted link's title and
// length, a search by words, a direct stream address for the preview and the
// mp3 export. Every yt-dlp run passes --ignore-config, so a configuration
// file on the computer cannot change what is printed or add commands, and
// puts "--" before the address so that it is never read as an option.
import { execute, spawn } from "../host/process";
import type { Child, Program } from "../host/process";
import { ensureFfmpeg, ensureYtDlp, prepareExport } from "../host/tools";
import { findAudioFile, sanitizeFileName } from "./audioStore";
import { failure, messageOf, ok } from "./result";
import type { Result } from "./result";

/** YouTube's main site with and without www, its mobile and music sites and its short links. */
export const YOUTUBE_HOSTS: readonly string[] = [
  "youtube.com",
  "www.youtube.com",
  "m.youtube.com",
  "music.youtube.com",
  "youtu.be",
];
const SHORT_LINK_HOST = "youtu.be";

export const MSG_NOT_A_URL = "URL inválida. Cole o link completo do YouTube.";
export const MSG_NOT_YOUTUBE = "URL inválida: apenas links do YouTube são aceitos";
export const MSG_NO_VIDEO_ID =
  "Não foi possível identificar o vídeo. Verifique se o link é válido e tente novamente.";
export const MSG_METADATA_FAILED = "Não foi possível buscar as informações do vídeo. Tente novamente.";
export const MSG_SEARCH_TIMEOUT = "timeout";
export const MSG_SEARCH_FAILED = "yt-dlp failed";
export const MSG_PREVIEW_FAILED = "Não foi possível carregar a pré-escuta.";
export const MSG_NOT_DOWNLOADED = "Arquivo de áudio não encontrado. Baixe a música primeiro.";
export const MSG_EXPORT_FAILED = "Não foi possível exportar a música. Tente novamente.";

export const SEARCH_LIMIT_MS = 15_000;

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;
const PATH_VIDEO_ID = /\/(?:shorts|embed|v)\/([A-Za-z0-9_-]{11})/;
const METADATA_TEMPLATE = "%(title)s|||%(uploader)s|||%(duration)s";
const PREVIEW_FORMAT = "140/bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio";

export interface VideoMetadata {
  title: string;
  artist: string;
  thumbnail_url: string;
  duration_seconds: number;
  normalizedUrl: string;
}

export interface SearchResult {
  id: string;
  title: string;
  channel: string;
  duration: number;
  webpage_url: string;
}

export interface YoutubeLink {
  /** The text as the tool gets it: trimmed, "https://" in front when it had no scheme. */
  text: string;
  url: URL;
}

/**
 * A pasted or stored link made ready for the tool, or the sentence refusing
 * it. Only YouTube's own hosts pass: any other address would have the tool
 * fetch whatever it names, the local network included.
 */
export function parseYoutubeLink(input: string): Result<YoutubeLink> {
  const trimmed = input.trim();
  const text = /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return failure(MSG_NOT_A_URL);
  }
  // `host` carries a port when one is written: a port is no YouTube link.
  if (!YOUTUBE_HOSTS.includes(url.host)) return failure(MSG_NOT_YOUTUBE);
  return ok({ text, url });
}

/** The video id a link names, or null when it names none. */
export function videoIdOf(url: URL): string | null {
  const id =
    url.searchParams.get("v") ||
    (url.host === SHORT_LINK_HOST ? url.pathname.slice(1) : "") ||
    PATH_VIDEO_ID.exec(url.pathname)?.[1] ||
    "";
  return VIDEO_ID.test(id) ? id : null;
}

export function thumbnailUrl(videoId: string): string {
  return `https://i.ytimg.com/vi/${videoId}/mqdefault.jpg`;
}

function watchUrl(host: string, videoId: string): string {
  return `https://${host}/watch?v=${encodeURIComponent(videoId)}`;
}

// A whole number of seconds read from the start of the text; 0 for "NA".
function leadingSeconds(text: string | undefined): number {
  const n = Number.parseInt(text ?? "", 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

async function ytDlpReady(): Promise<Result<string>> {
  try {
    return ok(await ensureYtDlp());
  } catch (err) {
    return failure(messageOf(err));
  }
}

// Runs the tool to its end: its standard output when it exits with 0, else
// the operation's sentence, with the tool's errors (or the refused start) in
// the log line.
async function runToEnd(program: Program, args: string[], logLine: string, message: string): Promise<Result<string>> {
  try {
    const out = await execute(program, args);
    if (out.code === 0) return ok(out.stdout);
    console.error(logLine, out.stderr);
  } catch (err) {
    console.error(logLine, err);
  }
  return failure(message);
}

/** Title, uploader and length of the video a pasted link names. */
export async function fetchYoutubeMetadata(pasted: string): Promise<Result<VideoMetadata>> {
  const link = parseYoutubeLink(pasted);
  if (!link.ok) return link;
  const id = videoIdOf(link.value.url);
  if (!id) return failure(MSG_NO_VIDEO_ID);

  const ready = await ytDlpReady();
  if (!ready.ok) return ready;
  const run = await runToEnd(
    "yt-dlp",
    ["--ignore-config", "--no-playlist", "--no-download", "--print", METADATA_TEMPLATE, "--", link.value.text],
    "[fetchYoutubeMetadata] yt-dlp failed:",
    MSG_METADATA_FAILED,
  );
  if (!run.ok) return run;

  const [title, uploader, duration] = run.value.trim().split("|||");
  return ok({
    title: title || id,
    artist: uploader ?? "",
    thumbnail_url: thumbnailUrl(id),
    duration_seconds: leadingSeconds(duration),
    normalizedUrl: link.value.text,
  });
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// One line of the tool's JSON output as a result, or null for anything that
// is not a finished YouTube video (live streams have no length).
function searchResultOf(line: string): SearchResult | null {
  let entry: unknown;
  try {
    entry = JSON.parse(line);
  } catch {
    return null;
  }
  if (entry === null || typeof entry !== "object") return null;
  const e = entry as Record<string, unknown>;
  const id = text(e["id"]);
  const title = text(e["title"]);
  const duration = e["duration"];
  if (!id || !title || e["ie_key"] !== "Youtube") return null;
  if (typeof duration !== "number" || !Number.isFinite(duration) || duration <= 0) return null;
  return {
    id,
    title,
    channel: text(e["uploader"]) || text(e["channel"]) || text(e["channel_id"]),
    duration: Math.floor(duration),
    webpage_url: text(e["url"]) || text(e["webpage_url"]) || watchUrl("www.youtube.com", id),
  };
}

/** At most five videos for the words, in the tool's order; empty words give none. */
export async function searchYoutube(query: string): Promise<Result<SearchResult[]>> {
  if (query.trim() === "") return ok([]);
  const ready = await ytDlpReady();
  if (!ready.ok) return ready;

  return new Promise((resolve) => {
    let stdout = "";
    let stderr = "";
    let child: Child | null = null;
    let settled = false;
    const settle = (result: Result<SearchResult[]>): void => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(result);
    };
    const timer = setTimeout(() => {
      child?.kill().catch(() => {});
      settle(failure(MSG_SEARCH_TIMEOUT));
    }, SEARCH_LIMIT_MS);

    spawn(
      "yt-dlp",
      ["--ignore-config", "--flat-playlist", "--dump-json", "--socket-timeout", "10", "--", `ytsearch5:${query}`],
      {
        onStdout: (line) => (stdout += line + "\n"),
        onStderr: (line) => (stderr += line + "\n"),
        onClose: ({ code }) => {
          if (code !== 0) {
            if (!settled) console.error("[searchYoutube] yt-dlp error:", stderr);
            settle(failure(MSG_SEARCH_FAILED));
            return;
          }
          const results: SearchResult[] = [];
          for (const line of stdout.split("\n")) {
            const result = line.trim() === "" ? null : searchResultOf(line);
            if (result) results.push(result);
          }
          settle(ok(results));
        },
        onError: (message) => settle(failure(message)),
      },
    ).then(
      (started) => {
        child = started;
        // The limit passed while the start was on its way.
        if (settled) started.kill().catch(() => {});
      },
      (err: unknown) => settle(failure(messageOf(err))),
    );
  });
}

/** A direct address of the video's audio stream, for the preview player. */
export async function getPreviewUrl(videoId: string): Promise<Result<string>> {
  // Only an id of YouTube's shape goes into the address the tool fetches.
  if (!VIDEO_ID.test(videoId)) return failure(MSG_PREVIEW_FAILED);
  const ready = await ytDlpReady();
  if (!ready.ok) return ready;
  const run = await runToEnd(
    "yt-dlp",
    ["--ignore-config", "-f", PREVIEW_FORMAT, "--get-url", "--", watchUrl("youtube.com", videoId)],
    "[getPreviewUrl] yt-dlp failed:",
    MSG_PREVIEW_FAILED,
  );
  if (!run.ok) return run;
  const first = run.value.trim().split("\n")[0]?.trim() ?? "";
  if (first === "") {
    console.error("[getPreviewUrl] yt-dlp returned empty URL");
    return failure(MSG_PREVIEW_FAILED);
  }
  return ok(first);
}

/**
 * Converts the song's audio into "<title>.mp3" in the Downloads folder,
 * overwriting; the host makes the folder when the computer has none.
 */
export async function exportSongToMp3(songId: string, title: string): Promise<Result<string>> {
  const audio = await findAudioFile(songId);
  if (!audio) return failure(MSG_NOT_DOWNLOADED);
  let target: string;
  try {
    target = await prepareExport(`${sanitizeFileName(title, songId)}.mp3`);
  } catch (err) {
    return failure(messageOf(err));
  }
  try {
    await ensureFfmpeg();
  } catch (err) {
    return failure(messageOf(err));
  }
  const run = await runToEnd(
    "ffmpeg",
    ["-i", audio, "-codec:a", "libmp3lame", "-qscale:a", "2", "-y", target],
    "[exportSongToMp3] ffmpeg failed:",
    MSG_EXPORT_FAILED,
  );
  return run.ok ? ok(target) : run;
}
