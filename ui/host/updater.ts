// Typed calls to the host's updater service and the resource handles it
// hands out (an offer, then the downloaded archive), released by id.
import { Channel, invoke } from "./core";

/** An offered update, as the check answers it. */
export interface Update {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  /** The whole manifest as the host received it. */
  rawJson: unknown;
}

/** One message of a download's progress channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The newer version on offer, or null when there is none. */
export function checkForUpdate(): Promise<Update | null> {
  return invoke<Update | null>("updater.check");
}

/**
 * Downloads the update's archive, reporting progress, and answers the id of
 * the downloaded bytes once their signature has been verified.
 */
export async function downloadUpdate(update: Update, onEvent: (event: DownloadEvent) => void): Promise<number> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    return await invoke<number>("updater.download", { rid: update.rid }, { channel: channel as Channel<unknown> });
  } finally {
    channel.close();
  }
}

/** Replaces the installed application; the running one goes on until restarted. */
export function installUpdate(update: Update, bytesRid: number): Promise<void> {
  return invoke<void>("updater.install", { rid: update.rid, bytesRid });
}

/** Lets the host drop an offer or downloaded bytes; an unknown id is no error here. */
export async function releaseResource(rid: number): Promise<void> {
  await invoke<void>("resources.close", { rid }).catch(() => {});
}
