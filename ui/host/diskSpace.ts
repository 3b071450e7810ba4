// A full disk, told apart from other failures wherever it shows: the system's
// text in a host error ("No space left on device (os error 28)"), a tool's
// own output (yt-dlp's "[Errno 28] No space left on device") or SQLite's
// answer ("database or disk is full"). The member then reads what to do
// instead of a "try again" that cannot work until space is freed.

export const MSG_DISK_FULL = "Sem espaço no disco. Libere espaço e tente de novo.";

const DISK_FULL = /no space left on device|errno 28\b|os error 28\b|\bENOSPC\b|database or disk is full|SQLITE_FULL/i;

export function isDiskFull(text: string): boolean {
  return DISK_FULL.test(text);
}
