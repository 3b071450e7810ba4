// One download job: yt-dlp fetches a song's audio into a folder of the job's
// own, the complete file is then moved into the audio folder as
// "<songId>.<ext>", its output lines become a smoothed progress, and the job
// ends once with the file's path or the sentence that says why not. A job
// that fails removes only what it wrote: the song's earlier file stays.
import { MSG_DISK_FULL, isDiskFull } from "../host/diskSpace";
import { mkdir } from "../host/fs";
import { join } from "../host/path";
import { spawn } from "../host/process";
import type { Child, ProcessExit } from "../host/process";
import { ensureYtDlp } from "../host/tools";
import { discardJobDir, getAudioDir, isSongIdSafe, makeJobDir, placeJobFile } from "./audioStore";
import { failure, messageOf, ok } from "../common/result";
import type { Result } from "../common/result";
import { videoLinkOf } from "./youtube";

export const DOWNLOAD_LIMIT_MS = 180_000;
export const PROGRESS_REPORT_MS = 150;
export const MSG_DOWNLOAD_TIMEOUT = "O download demorou demais. Verifique sua conexão e tente novamente.";
export const MSG_DOWNLOAD_FAILED = "Falha ao baixar o áudio. Tente novamente.";
export const MSG_DOWNLOAD_NOT_STARTED = "Não foi possível iniciar o download: ";
export { MSG_DISK_FULL };
export const CANCELED = "canceled";

const PERCENT = /(\d{1,4}\.?\d{0,4})%/;
const PROGRESS_CAP = 0.99;

export interface DownloadJob {
  /** The audio file's path, or the failure's sentence ("canceled" after `cancel`). */
  promise: Promise<Result<string>>;
  /** Asks the job to stop; the outcome follows once the process has ended. */
  cancel(): void;
  /**
   * Resolves once the job has settled and its process has ended with every
   * clean-up done: only then may another job of the same song write its files.
   */
  done: Promise<void>;
}

/** The progress a job shows by itself after `seconds`, rising towards 0.5. */
export function progressFloor(seconds: number): number {
  return 0.5 * (1 - Math.exp(-seconds / 2.5));
}

/** The tool's percentage in a line of its output, as a share (0.5 for "50%"), or null. */
export function parsePercent(line: string): number | null {
  const match = PERCENT.exec(line);
  return match ? Number.parseFloat(match[1]!) / 100 : null;
}

export function startDownload(
  songId: string,
  youtubeUrl: string,
  onProgress: (progress: number) => void,
): DownloadJob {
  let cancelled = false;
  let decided = false;
  let timedOut = false;
  let child: Child | null = null;
  let reportTimer: ReturnType<typeof setInterval> | undefined;
  let limitTimer: ReturnType<typeof setTimeout> | undefined;

  let resolveOutcome!: (result: Result<string>) => void;
  const promise = new Promise<Result<string>>((resolve) => (resolveOutcome = resolve));
  let endProcess!: () => void;
  const processOver = new Promise<void>((resolve) => (endProcess = resolve));
  const done = Promise.all([promise, processOver]).then(() => {});

  // The first outcome wins; the ones after it find `decided` set.
  const decide = (): boolean => {
    if (decided) return false;
    decided = true;
    clearInterval(reportTimer);
    clearTimeout(limitTimer);
    return true;
  };

  let best = 0;
  let last = 0;
  let startedAt = 0;
  const report = (parsed: number | null): void => {
    if (parsed !== null && parsed > best) best = parsed;
    const floor = progressFloor((Date.now() - startedAt) / 1000);
    const candidate = Math.min(Math.max(best, floor), PROGRESS_CAP);
    if (candidate > last) last = candidate;
    onProgress(last);
  };

  const killChild = (): void => {
    child?.kill().catch(() => {});
  };

  let log = "";
  // The audio folder, resolved at the start, and this job's own folder in
  // it, where the tool writes: nothing of the song's outside it is touched
  // until the download is complete.
  let audioDir = "";
  let jobDir = "";
  const discard = (): Promise<void> => (jobDir ? discardJobDir(jobDir) : Promise.resolve());
  // The process ended after the outcome was decided.
  const endAfterOutcome = async (): Promise<void> => {
    // Killed at the time limit: whatever it wrote until it died goes too.
    if (timedOut) await discard();
    endProcess();
  };

  const onClose = async ({ code }: ProcessExit): Promise<void> => {
    if (!decide()) return endAfterOutcome();
    try {
      if (cancelled) {
        await discard();
        resolveOutcome(failure(CANCELED));
      } else if (code !== 0) {
        console.error(`[startDownload] yt-dlp saiu com código ${String(code)}:`, log);
        await discard();
        resolveOutcome(failure(isDiskFull(log) ? MSG_DISK_FULL : MSG_DOWNLOAD_FAILED));
      } else {
        onProgress(1);
        const path = await placeJobFile(audioDir, jobDir, songId);
        if (path) {
          resolveOutcome(ok(path));
        } else {
          console.error("[startDownload] arquivo final não encontrado após download bem-sucedido");
          resolveOutcome(failure(MSG_DOWNLOAD_FAILED));
        }
      }
    } catch (err) {
      // Moving the file into place failed: the song keeps what it had.
      console.error("[startDownload] não foi possível guardar o arquivo baixado:", err);
      await discard();
      resolveOutcome(failure(isDiskFull(messageOf(err)) ? MSG_DISK_FULL : MSG_DOWNLOAD_FAILED));
    } finally {
      endProcess();
    }
  };

  const onError = async (message: string): Promise<void> => {
    if (!decide()) return endAfterOutcome();
    if (cancelled) {
      await discard();
      resolveOutcome(failure(CANCELED));
    } else {
      console.error("[startDownload] erro ao iniciar processo:", message);
      await discard();
      resolveOutcome(failure(MSG_DOWNLOAD_NOT_STARTED + message));
    }
    endProcess();
  };

  // Ends the job before any process was started.
  const stopBeforeStart = (result: Result<string>): void => {
    if (decide()) resolveOutcome(result);
    endProcess();
  };

  const run = async (): Promise<void> => {
    // The stored address comes from the shared library, where any member can
    // write it: the tool only ever gets the watch page rebuilt from the
    // video id it names, and a link naming no video starts nothing.
    const link = videoLinkOf(youtubeUrl);
    if (!link.ok) return stopBeforeStart(link);
    if (!isSongIdSafe(songId)) return stopBeforeStart(failure(MSG_DOWNLOAD_NOT_STARTED + "id de música inválido"));

    let template: string;
    try {
      audioDir = await getAudioDir();
      await mkdir(audioDir, { recursive: true });
      jobDir = await makeJobDir(audioDir, songId);
      template = await join(jobDir, `${songId}.%(ext)s`);
    } catch (err) {
      console.error("[startDownload] pasta de áudio indisponível:", err);
      await discard();
      const message = messageOf(err);
      return stopBeforeStart(failure(isDiskFull(message) ? MSG_DISK_FULL : MSG_DOWNLOAD_NOT_STARTED + message));
    }
    try {
      await ensureYtDlp();
    } catch (err) {
      return stopBeforeStart(failure(messageOf(err)));
    }
    // Cancelled while waiting: no process needs to start at all.
    if (cancelled) return stopBeforeStart(failure(CANCELED));

    startedAt = Date.now();
    reportTimer = setInterval(() => report(null), PROGRESS_REPORT_MS);
    limitTimer = setTimeout(() => {
      if (!decide()) return;
      timedOut = true;
      killChild();
      void discard().then(() => resolveOutcome(failure(MSG_DOWNLOAD_TIMEOUT)));
    }, DOWNLOAD_LIMIT_MS);

    let started: Child;
    try {
      started = await spawn(
        "yt-dlp",
        [
          "--ignore-config",
          "--no-playlist",
          "-f",
          "bestaudio[ext=m4a]/bestaudio",
          "--newline",
          "--socket-timeout",
          "10",
          "-o",
          template,
          "--",
          link.value.url,
        ],
        {
          onStdout: (line) => {
            log += line + "\n";
            const parsed = parsePercent(line);
            if (parsed !== null && !decided) report(parsed);
          },
          onStderr: (line) => {
            log += line + "\n";
          },
          onClose: (exit) => void onClose(exit),
          onError: (message) => void onError(message),
        },
      );
    } catch (err) {
      console.error("[startDownload] spawn() rejeitado:", err);
      return stopBeforeStart(failure(MSG_DOWNLOAD_NOT_STARTED + messageOf(err)));
    }
    child = started;
    if (cancelled || timedOut) killChild();
  };

  const cancel = (): void => {
    if (cancelled) return;
    cancelled = true;
    killChild();
  };

  void run();
  return { promise, cancel, done };
}
