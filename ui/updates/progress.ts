// The download's figures: the expected total (stretched while it is only a
// guess), the percentage shown and the line under the bar. Raising a guessed
// total would pull the bar back from 99 % to 95 % each time; the percentage
// shown keeps its highest value instead, since progress never falls.

/** Expected size of an archive whose length the server did not announce. */
export const ASSUMED_SIZE = 10 * 1024 * 1024;
const STRETCH_THRESHOLD = 0.99;
const STRETCH_TARGET = 0.95;
const DISPLAY_CAP = 99;

export interface DownloadProgress {
  downloaded: number;
  total: number;
  /** Whether `total` is a guess. */
  estimated: boolean;
  /** The percentage shown: the highest reached so far, at most 99. */
  shown: number;
}

export const INITIAL_PROGRESS: DownloadProgress = { downloaded: 0, total: ASSUMED_SIZE, estimated: true, shown: 0 };

export function started(contentLength: number | null | undefined): DownloadProgress {
  const known = typeof contentLength === "number" && contentLength > 0;
  return { downloaded: 0, total: known ? contentLength : ASSUMED_SIZE, estimated: !known, shown: 0 };
}

/** After a chunk: a guessed total nearly reached is raised so the bar keeps moving. */
export function received(p: DownloadProgress, chunkLength: number): DownloadProgress {
  const downloaded = p.downloaded + chunkLength;
  const reached = share(downloaded, p.total);
  let total = p.total;
  if (p.estimated && downloaded > STRETCH_THRESHOLD * total) total = Math.max(total, downloaded / STRETCH_TARGET);
  return { ...p, downloaded, total, shown: Math.max(p.shown, reached, share(downloaded, total)) };
}

// Never 100 while downloading: only the verified end completes the bar.
function share(downloaded: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(DISPLAY_CAP, (downloaded / total) * 100);
}

export function percent(p: DownloadProgress): number {
  return p.shown;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function progressLine(p: DownloadProgress): string {
  const shown = `${Math.round(percent(p))}%`;
  if (p.estimated) return `${formatSize(p.downloaded)} · ${shown}`;
  return `${formatSize(p.downloaded)} de ${formatSize(p.total)} · ${shown}`;
}
