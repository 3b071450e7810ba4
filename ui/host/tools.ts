// Readiness of the external tools. The host installs a tool on its first use
// in a run; every caller shares one pending call per tool, so two downloads
// and a search starting together ask the host once. A failed call is dropped
// before its error is passed on, so the next caller asks again; a success is
// kept for the rest of the run. Also the mp3 export's steps in the download
// folder, which the host takes (the page's file access does not reach there).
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
 * Makes the download folder when it is missing (ffmpeg creates no folders)
 * and a private working folder in it; answers the working file for ffmpeg.
 */
export function prepareExport(): Promise<string> {
  return invoke<string>("prepare_export");
}

/**
 * Moves the working file to the first free name of `fileName` (a sanitised
 * title and ".mp3"; then "<title> (2).mp3", …) in the download folder, never
 * replacing a file, and answers the path written.
 */
export function finishExport(temp: string, fileName: string): Promise<string> {
  return invoke<string>("finish_export", { temp, fileName });
}

/** Removes the working file, if ffmpeg wrote one, and its folder. */
export function discardExport(temp: string): Promise<void> {
  return invoke<void>("discard_export", { temp });
}
