import { describe, expect, it, vi } from "vitest";
import {
  GROUP_PALETTE,
  SERVICE_PALETTE,
  classifyService,
  findLiveOrSoonService,
  formatClock,
  formatServiceDate,
  formatSongCount,
  formatTimeRange,
  formatWeekday,
  fromDateTimeInputs,
  ministryColor,
  serviceColor,
  serviceStatusLabel,
  startOfLocalDay,
  startOfNextLocalDay,
  toDateInput,
  toTimeInput,
} from "./schedule";

// These tests run under whatever zone the process has (see the "test:tz"
// script, which repeats them under zones with daylight-saving changes).
// Instants are built from local wall times, so the expectations hold in any
// zone; the cases that depend on one zone's clock changes are gated on it.

/** The stored form (UTC, "Z") of a local wall time. */
function local(y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0): string {
  return new Date(y, mo - 1, d, h, mi, s, ms).toISOString();
}

const ZONE = process.env.TZ ?? "";

describe("zone under test", () => {
  it.runIf(ZONE !== "")("is the one the process was started with", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(ZONE);
  });
});

describe("formatting", () => {
  it.each([
    ["Sunday in December", local(2026, 12, 20, 9, 0), "Domingo, 20 de dez", "Domingo", "09h00", "2026-12-20", "09:00"],
    ["first of March", local(2026, 3, 1, 19, 30), "Domingo, 1 de mar", "Domingo", "19h30", "2026-03-01", "19:30"],
    ["midnight", local(2026, 1, 5, 0, 0), "Segunda, 5 de jan", "Segunda", "00h00", "2026-01-05", "00:00"],
    ["9:05 in the evening", local(2026, 9, 1, 21, 5), "Terça, 1 de set", "Terça", "21h05", "2026-09-01", "21:05"],
    ["last minute of a Saturday", local(2026, 10, 31, 23, 59, 59), "Sábado, 31 de out", "Sábado", "23h59", "2026-10-31", "23:59"],
    ["Wednesday in February", local(2026, 2, 4, 7, 15), "Quarta, 4 de fev", "Quarta", "07h15", "2026-02-04", "07:15"],
    ["Thursday in May", local(2026, 5, 7, 12, 0), "Quinta, 7 de mai", "Quinta", "12h00", "2026-05-07", "12:00"],
    ["Friday in April", local(2026, 4, 3, 6, 0), "Sexta, 3 de abr", "Sexta", "06h00", "2026-04-03", "06:00"],
  ])("%s", (_name, instant, date, weekday, clock, dateInput, timeInput) => {
    expect(formatServiceDate(instant)).toBe(date);
    expect(formatWeekday(instant)).toBe(weekday);
    expect(formatClock(instant)).toBe(clock);
    expect(toDateInput(instant)).toBe(dateInput);
    expect(toTimeInput(instant)).toBe(timeInput);
  });

  it("names every month with its abbreviation", () => {
    const months = Array.from({ length: 12 }, (_, m) => formatServiceDate(local(2026, m + 1, 10, 12)).split(" de ")[1]);
    expect(months).toEqual(["jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"]);
  });

  it("joins a time range with an en dash between spaces", () => {
    const range = formatTimeRange(local(2026, 12, 20, 9), local(2026, 12, 20, 11));
    expect(range).toBe("09h00 \u2013 11h00");
    expect(range.charCodeAt(6)).toBe(0x2013);
  });

  it("reads a numeric offset and the UTC form as the same instant", () => {
    const withOffset = "2026-12-20T09:00:00-03:00";
    const utc = "2026-12-20T12:00:00.000Z";
    expect(formatClock(withOffset)).toBe(formatClock(utc));
    expect(toDateInput(withOffset)).toBe(toDateInput(utc));
    // Text comparison would order these wrongly ("09" < "12" but the instants are equal).
    expect(serviceStatusLabel(withOffset, "2026-12-20T14:00:00.000Z", utc)).toBe("Acontecendo agora");
  });

  it.each([
    [0, "0 músicas"],
    [1, "1 música"],
    [2, "2 músicas"],
    [11, "11 músicas"],
  ])("song count %i → %s", (count, text) => {
    expect(formatSongCount(count)).toBe(text);
  });
});

describe("date and time fields", () => {
  it.each([
    ["2026-12-20", "09:00"],
    ["2026-03-01", "00:00"],
    ["2026-07-15", "23:59"],
  ])("%s %s round-trips through the stored form", (date, time) => {
    const stored = fromDateTimeInputs(date, time);
    expect(stored).toMatch(/^[+-]?\d{4,6}-\d{2}-\d{2}T\d{2}:\d{2}:00\.000Z$/);
    expect(toDateInput(stored!)).toBe(date);
    expect(toTimeInput(stored!)).toBe(time);
  });

  it("stores the local wall time in UTC", () => {
    expect(fromDateTimeInputs("2026-12-20", "09:00")).toBe(new Date(2026, 11, 20, 9, 0).toISOString());
  });

  it.each([
    ["", "09:00"],
    ["2026-12-20", ""],
    ["20/12/2026", "09:00"],
    ["2026-12-20", "9:00"],
    ["2026-02-30", "09:00"],
    ["2026-13-01", "09:00"],
    ["2026-12-20", "24:00"],
    ["2026-12-20", "09:60"],
    ["0099-06-01", "12:00"],
  ])("refuses %j %j", (date, time) => {
    expect(fromDateTimeInputs(date, time)).toBeNull();
  });
});

describe("a service from 09:00 to 11:00 today", () => {
  const start = local(2026, 12, 20, 9);
  const end = local(2026, 12, 20, 11);
  const at = (h: number, mi = 0, s = 0, ms = 0) => local(2026, 12, 20, h, mi, s, ms);

  it.each([
    ["08:00", at(8), "today", "Começa às 09h00"],
    ["09:00 exactly", at(9), "today", "Acontecendo agora"],
    ["10:00", at(10), "today", "Acontecendo agora"],
    ["10:59:59.999", at(10, 59, 59, 999), "today", "Acontecendo agora"],
    ["11:00 exactly", at(11), "today", "Encerrado"],
    ["11:00 and 1 ms", at(11, 0, 0, 1), "past", "Encerrado"],
    ["23:59", at(23, 59), "past", "Encerrado"],
  ])("at %s", (_name, now, cls, label) => {
    expect(classifyService(start, end, now)).toBe(cls);
    expect(serviceStatusLabel(start, end, now)).toBe(label);
  });

  it("accepts now as a Date or as milliseconds", () => {
    expect(classifyService(start, end, new Date(at(12)))).toBe("past");
    expect(serviceStatusLabel(start, end, Date.parse(at(10)))).toBe("Acontecendo agora");
  });
});

describe("classifyService", () => {
  it.each([
    ["tomorrow 08:00 seen at 23:30", local(2026, 12, 21, 8), local(2026, 12, 21, 10), local(2026, 12, 20, 23, 30), "upcoming"],
    ["tomorrow 00:00 seen at 23:59", local(2026, 12, 21, 0), local(2026, 12, 21, 1), local(2026, 12, 20, 23, 59), "upcoming"],
    ["today 23:30 seen at 22:45", local(2026, 12, 20, 23, 30), local(2026, 12, 20, 23, 59), local(2026, 12, 20, 22, 45), "today"],
    ["ended 08:00 today, seen at 09:00", local(2026, 12, 20, 7), local(2026, 12, 20, 8), local(2026, 12, 20, 9), "past"],
    ["started yesterday, still running", local(2026, 12, 19, 22), local(2026, 12, 20, 10), local(2026, 12, 20, 9), "today"],
    ["next week", local(2026, 12, 27, 9), local(2026, 12, 27, 11), local(2026, 12, 20, 9), "upcoming"],
    ["last week", local(2026, 12, 13, 9), local(2026, 12, 13, 11), local(2026, 12, 20, 9), "past"],
    ["today just after midnight, seen at 00:00", local(2026, 12, 20, 0, 0), local(2026, 12, 20, 1), local(2026, 12, 20, 0, 0), "today"],
  ])("%s", (_name, start, end, now, expected) => {
    expect(classifyService(start, end, now)).toBe(expected);
  });

  it("uses the clock when no present moment is given", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(new Date(2026, 11, 20, 10, 0));
      expect(classifyService(local(2026, 12, 20, 9), local(2026, 12, 20, 11))).toBe("today");
      expect(serviceStatusLabel(local(2026, 12, 20, 9), local(2026, 12, 20, 11))).toBe("Acontecendo agora");
      expect(findLiveOrSoonService([{ scheduled_at: local(2026, 12, 20, 10, 30), scheduled_end: local(2026, 12, 20, 12) }])).toMatchObject({
        state: "soon",
        minutesLeft: 30,
      });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("findLiveOrSoonService", () => {
  const service = (id: string, start: string, end: string) => ({ id, scheduled_at: start, scheduled_end: end });
  const s10 = service("s10", local(2026, 12, 20, 10), local(2026, 12, 20, 11));

  it.each([
    ["10:30", local(2026, 12, 20, 10, 30), { state: "live", playlist: s10 }],
    ["09:15", local(2026, 12, 20, 9, 15), { state: "soon", playlist: s10, minutesLeft: 45 }],
    ["09:00 (exactly an hour before)", local(2026, 12, 20, 9, 0), { state: "soon", playlist: s10, minutesLeft: 60 }],
    ["09:00:30 (59.5 minutes rounds up)", local(2026, 12, 20, 9, 0, 30), { state: "soon", playlist: s10, minutesLeft: 60 }],
    ["09:59:59.001 (a sliver rounds up to 1)", local(2026, 12, 20, 9, 59, 59, 1), { state: "soon", playlist: s10, minutesLeft: 1 }],
    ["08:59:30 (60.5 minutes before)", local(2026, 12, 20, 8, 59, 30), null],
    ["08:59:59.999 (just over an hour)", local(2026, 12, 20, 8, 59, 59, 999), null],
    ["10:00 exactly", local(2026, 12, 20, 10), { state: "live", playlist: s10 }],
    ["11:00 exactly", local(2026, 12, 20, 11), null],
  ])("a 10:00–11:00 service at %s", (_name, now, expected) => {
    expect(findLiveOrSoonService([s10], now)).toEqual(expected);
  });

  it("of two services running now picks the one that started first", () => {
    const early = service("early", local(2026, 12, 20, 9), local(2026, 12, 20, 12));
    const late = service("late", local(2026, 12, 20, 10), local(2026, 12, 20, 11));
    expect(findLiveOrSoonService([early, late], local(2026, 12, 20, 10, 30))).toEqual({ state: "live", playlist: early });
  });

  it("takes the first match in list order, so a soon service ahead of a live one wins", () => {
    // Callers pass services ordered by start; the walk itself does not re-sort.
    const ended = service("ended", local(2026, 12, 20, 7), local(2026, 12, 20, 8));
    const soon = service("soon", local(2026, 12, 20, 10, 45), local(2026, 12, 20, 12));
    const later = service("later", local(2026, 12, 20, 11), local(2026, 12, 20, 12));
    expect(findLiveOrSoonService([ended, soon, later], local(2026, 12, 20, 10))).toEqual({
      state: "soon",
      playlist: soon,
      minutesLeft: 45,
    });
  });

  it("today 23:30 seen at 22:45 is soon with 45 minutes; tomorrow 08:00 seen at 23:30 is nothing", () => {
    const late = service("late", local(2026, 12, 20, 23, 30), local(2026, 12, 20, 23, 59));
    expect(findLiveOrSoonService([late], local(2026, 12, 20, 22, 45))).toEqual({ state: "soon", playlist: late, minutesLeft: 45 });
    const tomorrow = service("t", local(2026, 12, 21, 8), local(2026, 12, 21, 10));
    expect(findLiveOrSoonService([tomorrow], local(2026, 12, 20, 23, 30))).toBeNull();
  });

  it("finds nothing in an empty list", () => {
    expect(findLiveOrSoonService([], local(2026, 12, 20, 10))).toBeNull();
  });
});

describe("palettes", () => {
  it.each([
    [0, "blue"],
    [1, "green"],
    [2, "violet"],
    [3, "orange"],
    [4, "pink"],
    [5, "cyan"],
    [6, "blue"],
    [7, "green"],
    [-1, "blue"],
    [-5, "blue"],
    [1.5, "blue"],
    [Number.NaN, "blue"],
    [null, "blue"],
    [undefined, "blue"],
  ])("ministry colour of %s is %s", (index, name) => {
    expect(ministryColor(index).name).toBe(name);
  });

  it("holds the ministry gradients and tints in index order", () => {
    expect(GROUP_PALETTE.map((e) => [e.from, e.to, e.icon])).toEqual([
      ["#1e3a8a", "#2563eb", "#93c5fd"],
      ["#14532d", "#16a34a", "#86efac"],
      ["#4c1d95", "#7c3aed", "#c4b5fd"],
      ["#7c2d12", "#ea580c", "#fed7aa"],
      ["#831843", "#db2777", "#fbcfe8"],
      ["#164e63", "#0891b2", "#a5f3fc"],
    ]);
    expect(GROUP_PALETTE[3]!.gradient).toBe("linear-gradient(135deg, #7c2d12, #ea580c)");
  });

  it("orders the service palette blue, violet, cyan, green, orange, pink", () => {
    expect(SERVICE_PALETTE.map((e) => e.name)).toEqual(["blue", "violet", "cyan", "green", "orange", "pink"]);
  });

  it.each([
    // 32 zeros (48 each) and 4 hyphens (45 each) sum to 1716, a multiple of 6.
    ["00000000-0000-0000-0000-000000000000", "blue"],
    // Changing one "0" to "1" adds 1, to "5" adds 5.
    ["10000000-0000-0000-0000-000000000000", "violet"],
    ["00000000-0000-0000-0000-000000000005", "pink"],
    ["00000000-0000-0000-0000-000000000006", "blue"],
    ["", "blue"],
  ])("service colour of %s is %s", (id, name) => {
    expect(serviceColor(id).name).toBe(name);
  });
});

// Daylight-saving days. Today ends at the next calendar midnight, so a day
// is 23 or 25 hours long there, and minutes left are real elapsed minutes,
// not wall-clock differences.
describe.runIf(ZONE === "America/Sao_Paulo")("São Paulo, 2018 clock changes", () => {
  // 4 Nov 2018: clocks jumped from 00:00 to 01:00 (−03 → −02).
  // 17 Feb 2018: at 00:00 on the 18th clocks went back to 23:00 (−02 → −03).
  it("starts a day whose midnight is skipped at 01:00, also when reached from the day before", () => {
    expect(new Date(startOfLocalDay(Date.parse("2018-11-04T15:00:00Z"))).toISOString()).toBe("2018-11-04T03:00:00.000Z");
    expect(new Date(startOfNextLocalDay(Date.parse("2018-11-03T15:00:00Z"))).toISOString()).toBe("2018-11-04T03:00:00.000Z");
  });

  it.each([
    // 4 Nov lasts 23 hours: 01:00 (−02, 03:00Z) to 5 Nov 00:00 (02:00Z).
    ["4 Nov 23:30 seen on 4 Nov (23-hour day)", "2018-11-05T01:30:00Z", "2018-11-05T01:50:00Z", "2018-11-04T15:00:00Z", "today"],
    ["5 Nov 00:30 seen on 4 Nov", "2018-11-05T02:30:00Z", "2018-11-05T03:30:00Z", "2018-11-04T15:00:00Z", "upcoming"],
    // 17 Feb lasts 25 hours: 23:00 to 23:59 comes twice, then 18 Feb 00:00 (−03, 03:00Z).
    ["17 Feb 22:00 (−02) seen on 17 Feb (25-hour day)", "2018-02-18T00:00:00Z", "2018-02-18T01:00:00Z", "2018-02-17T15:00:00Z", "today"],
    ["17 Feb second 23:30 (−03) seen on 17 Feb", "2018-02-18T02:30:00Z", "2018-02-18T02:50:00Z", "2018-02-17T15:00:00Z", "today"],
    ["18 Feb 00:30 seen on 17 Feb", "2018-02-18T03:30:00Z", "2018-02-18T04:30:00Z", "2018-02-17T15:00:00Z", "upcoming"],
  ])("%s", (_name, start, end, now, expected) => {
    expect(classifyService(start, end, now)).toBe(expected);
  });

  it("counts real minutes across the skipped hour", () => {
    // 3 Nov 23:30 (−03) to 4 Nov 01:00 (−02) is 30 minutes, not 90.
    const svc = { scheduled_at: "2018-11-04T03:00:00.000Z", scheduled_end: "2018-11-04T05:00:00.000Z" };
    expect(findLiveOrSoonService([svc], "2018-11-04T02:30:00Z")).toEqual({ state: "soon", playlist: svc, minutesLeft: 30 });
    expect(formatClock(svc.scheduled_at)).toBe("01h00");
  });

  it("shows both 23:30s of the repeated hour as the same day and clock", () => {
    for (const instant of ["2018-02-18T01:30:00Z", "2018-02-18T02:30:00Z"]) {
      expect(formatClock(instant)).toBe("23h30");
      expect(formatServiceDate(instant)).toBe("Sábado, 17 de fev");
      expect(toDateInput(instant)).toBe("2018-02-17");
    }
  });

  it("resolves a skipped wall time to the instant after the jump", () => {
    expect(fromDateTimeInputs("2018-11-04", "00:30")).toBe("2018-11-04T03:30:00.000Z");
    expect(toTimeInput("2018-11-04T03:30:00.000Z")).toBe("01:30");
  });
});

describe.runIf(ZONE === "Europe/Berlin")("Berlin clock changes", () => {
  // Spring: 02:00 → 03:00 (+01 → +02) on 25 Mar 2018 and 29 Mar 2026; those
  // days end at 22:00Z. Autumn: 03:00 → 02:00 on 28 Oct 2018 and 25 Oct 2026;
  // those days end at 23:00Z.
  it.each([
    ["25 Mar 2018 23:30 seen on 25 Mar (23-hour day)", "2018-03-25T21:30:00Z", "2018-03-25T21:50:00Z", "2018-03-25T10:00:00Z", "today", "Começa às 23h30"],
    ["26 Mar 2018 00:30 seen on 25 Mar", "2018-03-25T22:30:00Z", "2018-03-25T23:30:00Z", "2018-03-25T10:00:00Z", "upcoming", "Começa às 00h30"],
    ["30 Mar 2026 00:30 seen at 23:10 on 29 Mar (23-hour day)", "2026-03-29T22:30:00Z", "2026-03-29T23:30:00Z", "2026-03-29T21:10:00Z", "upcoming", "Começa às 00h30"],
    ["29 Mar 2026 23:00–23:45 seen at 23:10", "2026-03-29T21:00:00Z", "2026-03-29T21:45:00Z", "2026-03-29T21:10:00Z", "today", "Acontecendo agora"],
    ["28 Oct 2018 22:30 seen on 28 Oct (25-hour day)", "2018-10-28T21:30:00Z", "2018-10-28T21:50:00Z", "2018-10-28T10:00:00Z", "today", "Começa às 22h30"],
    ["28 Oct 2018 23:30 seen on 28 Oct", "2018-10-28T22:30:00Z", "2018-10-28T22:50:00Z", "2018-10-28T10:00:00Z", "today", "Começa às 23h30"],
    ["25 Oct 2026 23:00–23:45 seen at 23:10 (25-hour day)", "2026-10-25T22:00:00Z", "2026-10-25T22:45:00Z", "2026-10-25T22:10:00Z", "today", "Acontecendo agora"],
    ["26 Oct 2026 00:00 seen at 23:10 on 25 Oct", "2026-10-25T23:00:00Z", "2026-10-26T00:00:00Z", "2026-10-25T22:10:00Z", "upcoming", "Começa às 00h00"],
  ])("%s", (_name, start, end, now, expected, label) => {
    expect(classifyService(start, end, now)).toBe(expected);
    expect(serviceStatusLabel(start, end, now)).toBe(label);
  });

  it("keeps the running service of a 25-hour day's last hour live and today's", () => {
    const svc = { scheduled_at: "2026-10-25T22:00:00.000Z", scheduled_end: "2026-10-25T22:45:00.000Z" };
    expect(formatTimeRange(svc.scheduled_at, svc.scheduled_end)).toBe("23h00 \u2013 23h45");
    expect(findLiveOrSoonService([svc], "2026-10-25T22:10:00Z")).toEqual({ state: "live", playlist: svc });
    expect(new Date(startOfNextLocalDay("2026-10-25T22:10:00Z")).toISOString()).toBe("2026-10-25T23:00:00.000Z");
    expect(new Date(startOfNextLocalDay("2026-03-29T21:10:00Z")).toISOString()).toBe("2026-03-29T22:00:00.000Z");
  });

  it("counts real minutes across the skipped hour", () => {
    // 01:30 (+01) to 03:15 (+02) is 45 minutes.
    const svc = { scheduled_at: "2018-03-25T01:15:00.000Z", scheduled_end: "2018-03-25T03:00:00.000Z" };
    expect(findLiveOrSoonService([svc], "2018-03-25T00:30:00Z")).toEqual({ state: "soon", playlist: svc, minutesLeft: 45 });
    expect(formatTimeRange(svc.scheduled_at, svc.scheduled_end)).toBe("03h15 \u2013 05h00");
  });

  it("resolves a skipped wall time to the instant after the jump", () => {
    expect(fromDateTimeInputs("2018-03-25", "02:30")).toBe("2018-03-25T01:30:00.000Z");
    expect(formatClock("2018-03-25T01:30:00.000Z")).toBe("03h30");
  });
});
