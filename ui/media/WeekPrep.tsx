// The two visible pieces of the week's automatic downloads, for the services
// list and the service editor: the switch that turns them on or off on this
// computer, and the quiet line counting the week's songs while they download.
import { SwitchControl } from "../common/SwitchControl";
import { useAudioFolder } from "./audioFolder";
import { useDownloadQueue } from "./downloadQueue";
import { hasAutoEntries, setAutoDownloadWeek, useWeekPrep } from "./weekDownloads";
import "./weekPrep.css";

export const AUTO_DOWNLOAD_LABEL = "Baixar automaticamente as músicas da semana";

/** "Preparando a semana: 3 de 12 músicas baixadas"; "... 1 de 1 música baixada" for one song. */
export function weekPrepText(downloaded: number, total: number): string {
  const noun = total === 1 ? "música baixada" : "músicas baixadas";
  return `Preparando a semana: ${downloaded} de ${total} ${noun}`;
}

/** Shown only while automatic downloads remain in the queue. */
export function WeekPrepLine() {
  const weekSongIds = useWeekPrep((s) => s.weekSongIds);
  const files = useAudioFolder((s) => s.files);
  const pending = useDownloadQueue((s) => hasAutoEntries(s.byId));
  if (!pending || weekSongIds.length === 0) return null;
  const downloaded = weekSongIds.filter((id) => files.has(id)).length;
  const text = weekPrepText(downloaded, weekSongIds.length);
  // Told politely as it counts up, and readable as a bar with its values.
  return (
    <p className="week-prep-line" role="status">
      <span
        role="progressbar"
        aria-label="Músicas da semana baixadas"
        aria-valuemin={0}
        aria-valuemax={weekSongIds.length}
        aria-valuenow={downloaded}
        aria-valuetext={text}
      >
        {text}
      </span>
    </p>
  );
}

export function AutoDownloadSwitch() {
  const enabled = useWeekPrep((s) => s.enabled);
  return (
    <SwitchControl className="auto-download-switch" label={AUTO_DOWNLOAD_LABEL} checked={enabled} onChange={setAutoDownloadWeek} />
  );
}
