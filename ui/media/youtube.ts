// Short runs of the tools besides downloads: a pasted link's title and
// length, a search by words, a direct stream address for the preview and the
// mp3 export. Every yt-dlp run passes --ignore-config, so a configuration
// file on the computer cannot change what is printed or add commands, and
// puts "--" before the address so that it is never read as an option. The
// address is always the watch page rebuilt from a video id (`videoLinkOf`),
// the one form the host lets the tool fetch.
import { execute, spawn } from "../host/process";
import type { Child, Program } from "../host/process";
import { discardExport, ensureFfmpeg, ensureYtDlp, finishExport, prepareExport } from "../host/tools";
import { holdLoudnessWork } from "./loudness";
import { findAudioFile, sanitizeFileName } from "./audioStore";
import { failure, messageOf, ok } from "../common/result";
import type { Result } from "../common/result";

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

/** The one video a link names. */
export interface VideoLink {
  id: string;
  /** The only address any tool run is given: rebuilt from the id, never the text itself. */
  url: string;
}

// Characters no link of YouTube's carries, and on which URL parsers disagree
// (a backslash is a slash to the page's parser and part of the host to
// others'): a link holding one is refused rather than read one way here and
// fetched another way by the tool.
const UNSAFE_LINK_CHARS = /[\\\s\u0000-\u001f\u007f]/;

/** The watch-page address of a video, the form every tool run and every new song gets. */
export function watchUrl(videoId: string): string {
  return `https://www.youtube.com/watch?v=${videoId}`;
}

/**
 * The video a pasted or stored link names, or the sentence refusing it. A
 * song's link is written by any member and reaches every member's tools, so
 * only YouTube's own hosts pass, written plainly (no user name, no port), and
 * only when the link names one video: the tool then gets the address rebuilt
 * from its id, so whatever else the text says never reaches it.
 */
export function videoLinkOf(input: string): Result<VideoLink> {
  const trimmed = input.trim();
  if (trimmed === "" || UNSAFE_LINK_CHARS.test(trimmed)) return failure(MSG_NOT_A_URL);
  const text = /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return failure(MSG_NOT_A_URL);
  }
  // The host exactly as written: a user name, a port (even the default one,
  // which the parser drops) or an encoded character make it no YouTube link.
  const authority = /^https?:\/\/([^/?#]*)/i.exec(text)?.[1]?.toLowerCase() ?? "";
  if (authority !== url.hostname || !YOUTUBE_HOSTS.includes(url.hostname)) return failure(MSG_NOT_YOUTUBE);
  const id = videoIdOf(url);
  return id ? ok({ id, url: watchUrl(id) }) : failure(MSG_NO_VIDEO_ID);
}

/** The video id a link names, or null when it names none. */
function videoIdOf(url: URL): string | null {
  const id =
    url.searchParams.get("v") ||
    (url.hostname === SHORT_LINK_HOST ? url.pathname.slice(1) : "") ||
    PATH_VIDEO_ID.exec(url.pathname)?.[1] ||
    "";
  // "videoseries" has an id's shape but is YouTube's name for a playlist.
  return VIDEO_ID.test(id) && id !== "videoseries" ? id : null;
}

export function thumbnailUrl(videoId: string): string {
  return `https://i.ytimg.com/vi/${videoId}/mqdefault.jpg`;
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
  const link = videoLinkOf(pasted);
  if (!link.ok) return link;
  const { id, url } = link.value;

  const ready = await ytDlpReady();
  if (!ready.ok) return ready;
  const run = await runToEnd(
    "yt-dlp",
    ["--ignore-config", "--no-playlist", "--no-download", "--print", METADATA_TEMPLATE, "--", url],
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
    normalizedUrl: url,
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
  // The result's address is rebuilt from its id like a pasted link's: only
  // an id of YouTube's shape names a video the library can keep.
  if (!VIDEO_ID.test(id) || !title || e["ie_key"] !== "Youtube") return null;
  if (typeof duration !== "number" || !Number.isFinite(duration) || duration <= 0) return null;
  return {
    id,
    title,
    channel: text(e["uploader"]) || text(e["channel"]) || text(e["channel_id"]),
    duration: Math.floor(duration),
    webpage_url: watchUrl(id),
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
      // The words are one line: a line break would end the tool's search
      // term, and the host refuses it.
      ["--ignore-config", "--flat-playlist", "--dump-json", "--socket-timeout", "10", "--", `ytsearch5:${query.replace(/[\r\n]+/g, " ")}`],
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
    ["--ignore-config", "-f", PREVIEW_FORMAT, "--get-url", "--", watchUrl(videoId)],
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
 * Converts the song's audio into an mp3 in the Downloads folder and answers
 * the file written: "<title>.mp3", or "<title> (2).mp3" and so on when the
 * name is taken, for no file there is ever replaced. ffmpeg writes into a
 * working folder the host makes (with the Downloads folder, when the computer
 * has none); the host then moves the file to its name, or throws it away when
 * the export fails.
 */
export async function exportSongToMp3(songId: string, title: string): Promise<Result<string>> {
  exportsRunning++;
  try {
    return await exportNow(songId, title);
  } finally {
    exportsRunning--;
  }
}

// The loudness measuring waits while an export runs: both are ffmpeg.
let exportsRunning = 0;
holdLoudnessWork(() => exportsRunning > 0);

async function exportNow(songId: string, title: string): Promise<Result<string>> {
  const audio = await findAudioFile(songId);
  if (!audio) return failure(MSG_NOT_DOWNLOADED);
  let temp: string;
  try {
    temp = await prepareExport();
  } catch (err) {
    return failure(messageOf(err));
  }
  // A failed export leaves nothing in the Downloads folder.
  const discard = async (outcome: { ok: false; error: string }): Promise<Result<string>> => {
    try {
      await discardExport(temp);
    } catch (err) {
      console.error("[exportSongToMp3] descarte falhou:", err);
    }
    return outcome;
  };
  try {
    await ensureFfmpeg();
  } catch (err) {
    return discard(failure(messageOf(err)));
  }
  const run = await runToEnd(
    "ffmpeg",
    ["-nostdin", "-i", audio, "-codec:a", "libmp3lame", "-qscale:a", "2", "-n", temp],
    "[exportSongToMp3] ffmpeg failed:",
    MSG_EXPORT_FAILED,
  );
  if (!run.ok) return discard(run);
  try {
    return ok(await finishExport(temp, `${sanitizeFileName(title, songId)}.mp3`));
  } catch (err) {
    return discard(failure(messageOf(err)));
  }
}
