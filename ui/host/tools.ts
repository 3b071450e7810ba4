// Readiness of the external tools. The host installs a tool on its first use
// in a run; every caller shares one pending call per tool, so two downloads
// and a search starting together ask the host once. A failed call is dropped
// before its error is passed on, so the next caller asks again; a success is
// kept for the rest of the run. Also the mp3 export's place, which the host
// prepares (the page's file access does not reach the download folder).
import { invoke } from "./core";

type Command = "ensure_yt_dlp" | "ensure_ffmpeg";

const pending = new Map<Command, Promise<string>>();

function ensure(command: Command): Promise<string> {
  let call = pending.get(command);
  if (!call) {
    call = invoke<string>(command).catch((err: unknown) => {
      pending.delete(command);
      throw err;
    });
    pending.set(command, call);
  }
  return call;
}

/** Answers the installed path of yt-dlp once it is present. */
export function ensureYtDlp(): Promise<string> {
  return ensure("ensure_yt_dlp");
}

/** Answers the installed path of ffmpeg once it is present. */
export function ensureFfmpeg(): Promise<string> {
  return ensure("ensure_ffmpeg");
}

/**
 * Answers where the mp3 export named `fileName` (a sanitised title and
 * ".mp3") goes in the user's download folder, which the host makes when it
 * is missing: ffmpeg creates no folders.
 */
export function prepareExport(fileName: string): Promise<string> {
  return invoke<string>("prepare_export", { fileName });
}
