// Schedule model of a service: how its start and end instants are read,
// written and shown in Portuguese, and how a service is placed relative to
// the present moment. Every function takes "now" as an argument (defaulting
// to the clock) so that callers and tests decide what the present is. All
// calendar arithmetic uses the machine's local time zone.

export { GROUP_PALETTE, SERVICE_PALETTE, ministryColor, serviceColor } from "./palette";
export type { PaletteEntry } from "./palette";

/** An instant as stored (ISO 8601 text) or already parsed. */
export type InstantInput = string | Date | number;
/** The present moment, in any of the forms an instant may take. */
export type Now = InstantInput;

/** The schedule fields of a service row. */
export interface ServiceSchedule {
  scheduled_at: string;
  scheduled_end: string;
}

export type ServiceClass = "today" | "upcoming" | "past";

export type LiveOrSoon<T> =
  | { state: "live"; playlist: T }
  | { state: "soon"; playlist: T; minutesLeft: number };

const WEEKDAYS = ["Domingo", "Segunda", "Terça", "Quarta", "Quinta", "Sexta", "Sábado"] as const;
const MONTHS = ["jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"] as const;

const MINUTE_MS = 60_000;
const SOON_WINDOW_MS = 3_600_000;

/**
 * Milliseconds since the epoch. Stored texts may carry "Z" or a numeric
 * offset; parsing them (rather than comparing the texts) is what makes the
 * two forms agree.
 */
export function toMillis(value: InstantInput): number {
  if (typeof value === "number") return value;
  if (value instanceof Date) return value.getTime();
  return Date.parse(value);
}

function toLocalDate(value: InstantInput): Date {
  return new Date(toMillis(value));
}

function nowMillis(now: Now | undefined): number {
  return now === undefined ? Date.now() : toMillis(now);
}

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** "Domingo, 20 de dez" */
export function formatServiceDate(start: InstantInput): string {
  const d = toLocalDate(start);
  return `${WEEKDAYS[d.getDay()]}, ${d.getDate()} de ${MONTHS[d.getMonth()]}`;
}

/** "Domingo" */
export function formatWeekday(start: InstantInput): string {
  return WEEKDAYS[toLocalDate(start).getDay()] ?? "";
}

/** "09h00", "21h05", midnight "00h00". */
export function formatClock(instant: InstantInput): string {
  const d = toLocalDate(instant);
  return `${pad2(d.getHours())}h${pad2(d.getMinutes())}`;
}

/** "09h00 – 11h00" (en dash between spaces). */
export function formatTimeRange(start: InstantInput, end: InstantInput): string {
  return `${formatClock(start)} \u2013 ${formatClock(end)}`;
}

/**
 * The first instant of the local day holding `now`. On a day whose clock
 * skips midnight (daylight saving starting at 00:00) this is the first
 * instant that exists, e.g. 01:00.
 */
export function startOfLocalDay(now: Now): number {
  const d = new Date(toMillis(now));
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/**
 * The first instant of the local day after the one holding `now`: the next
 * calendar midnight (or the first instant after it when the clock skips it).
 * On the days the clock changes that is 23 or 25 hours after today's start.
 */
export function startOfNextLocalDay(now: Now): number {
  const d = new Date(toMillis(now));
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
}

/**
 * Splits services into today's, upcoming and past ones. Today ends at the
 * next calendar midnight, not 24 hours after its start: on a 25-hour day a
 * service in the last hour is still today's (and running now), and on a
 * 23-hour day one just after midnight belongs to tomorrow.
 */
export function classifyService(start: InstantInput, end: InstantInput, now?: Now): ServiceClass {
  const t = nowMillis(now);
  const s = toMillis(start);
  const e = toMillis(end);
  const todayStart = startOfLocalDay(t);
  const tomorrowStart = startOfNextLocalDay(t);
  if (e < t) return "past";
  if (s < tomorrowStart && e >= todayStart) return "today";
  return "upcoming";
}

/** "Acontecendo agora", "Encerrado" or "Começa às 19h30". */
export function serviceStatusLabel(start: InstantInput, end: InstantInput, now?: Now): string {
  const t = nowMillis(now);
  const s = toMillis(start);
  const e = toMillis(end);
  if (s <= t && t < e) return "Acontecendo agora";
  if (t >= e) return "Encerrado";
  return `Começa às ${formatClock(start)}`;
}

/**
 * The side bar's pick: the first service (in the given order, which callers
 * keep ascending by start) that is running now, or that starts within the
 * next hour. With overlapping services the one that started first wins.
 */
export function findLiveOrSoonService<T extends ServiceSchedule>(
  services: readonly T[],
  now?: Now,
): LiveOrSoon<T> | null {
  const t = nowMillis(now);
  for (const playlist of services) {
    const s = toMillis(playlist.scheduled_at);
    const e = toMillis(playlist.scheduled_end);
    if (s <= t && t < e) return { state: "live", playlist };
    if (s > t && s - t <= SOON_WINDOW_MS) {
      return { state: "soon", playlist, minutesLeft: Math.ceil((s - t) / MINUTE_MS) };
    }
  }
  return null;
}

/** The local date of an instant as "2026-12-20", the form of a date field. */
export function toDateInput(instant: InstantInput): string {
  const d = toLocalDate(instant);
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** The local clock time of an instant as "09:00", the form of a time field. */
export function toTimeInput(instant: InstantInput): string {
  const d = toLocalDate(instant);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const DATE_INPUT = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME_INPUT = /^(\d{2}):(\d{2})$/;

/**
 * The instant, as stored (UTC, milliseconds, "Z"), of a local date field and
 * time field, at 0 seconds. Null when either text is not in field form or
 * names no real date or time. A wall time that the clock skips (the hour lost
 * when daylight saving starts) resolves the way the platform's Date does,
 * i.e. to the corresponding instant after the jump.
 */
export function fromDateTimeInputs(date: string, time: string): string | null {
  const dm = DATE_INPUT.exec(date);
  const tm = TIME_INPUT.exec(time);
  if (!dm || !tm) return null;
  const [year, month, day, hour, minute] = [dm[1], dm[2], dm[3], tm[1], tm[2]].map(Number) as [
    number,
    number,
    number,
    number,
    number,
  ];
  if (month < 1 || month > 12 || hour > 23 || minute > 59) return null;
  const d = new Date(year, month - 1, day, hour, minute, 0, 0);
  // Catches days past the month's end (rolled into the next month) and
  // years below 100 (which Date reads as 19xx).
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return null;
  return d.toISOString();
}

/** "música" for exactly one, "músicas" for any other count (0 included). */
export function songNoun(count: number): string {
  return count === 1 ? "música" : "músicas";
}

/** "1 música", "0 músicas", "12 músicas". */
export function formatSongCount(count: number): string {
  return `${count} ${songNoun(count)}`;
}
