import { describe, expect, it } from "vitest";
import { FORM_TEXTS, checkServiceForm, initialFields } from "./serviceForm";
import type { ServiceFormFields } from "./serviceForm";

// Local wall times: the expectations hold in any zone the process runs in.
const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi, 0, 0);
const NOW = local(2026, 12, 16, 10, 0);

const form = (over: Partial<ServiceFormFields> = {}): ServiceFormFields => ({
  name: "Culto da manhã",
  date: "2026-12-16",
  start: "09:00",
  end: "11:00",
  ...over,
});

describe("service form checks", () => {
  it.each([
    // name, fields, new?, online?, expected message (null: accepted)
    ["offline comes first, even before a blank name", form({ name: "" }), true, false, FORM_TEXTS.offline],
    ["blank name", form({ name: "   " }), true, true, FORM_TEXTS.noName],
    ["blank name is reported before missing times", form({ name: " ", start: "" }), true, true, FORM_TEXTS.noName],
    ["no date", form({ date: "" }), true, true, FORM_TEXTS.missingFields],
    ["no end", form({ end: "" }), false, true, FORM_TEXTS.missingFields],
    ["a date no picker gives", form({ date: "2026-02-30" }), true, true, FORM_TEXTS.missingFields],
    ["22:00 to 01:00: the end is on the same date", form({ start: "22:00", end: "01:00" }), true, true, FORM_TEXTS.endNotAfterStart],
    ["end equal to start", form({ start: "09:00", end: "09:00" }), true, true, FORM_TEXTS.endNotAfterStart],
    ["bad range is reported before a past day", form({ date: "2026-12-15", start: "22:00", end: "01:00" }), true, true, FORM_TEXTS.endNotAfterStart],
    ["a new service yesterday", form({ date: "2026-12-15" }), true, true, FORM_TEXTS.pastDay],
    ["an edited service yesterday", form({ date: "2026-12-15" }), false, true, null],
    ["a new service earlier today, already over", form({ start: "08:00", end: "09:00" }), true, true, null],
    ["a new service at midnight today", form({ start: "00:00", end: "00:30" }), true, true, null],
    ["a new service tomorrow", form({ date: "2026-12-17" }), true, true, null],
  ])("%s", (_name, fields, isNew, online, expected) => {
    const check = checkServiceForm(fields, { isNew, online, now: NOW });
    if (expected === null) expect(check.ok).toBe(true);
    else expect(check).toEqual({ ok: false, message: expected });
  });

  it("gives the trimmed name and the local times as UTC text with milliseconds and Z", () => {
    const check = checkServiceForm(form({ name: "  Vigília  ", date: "2026-12-20", start: "09:00", end: "11:30" }), {
      isNew: true,
      online: true,
      now: NOW,
    });
    expect(check).toEqual({
      ok: true,
      name: "Vigília",
      scheduledAt: local(2026, 12, 20, 9, 0).toISOString(),
      scheduledEnd: local(2026, 12, 20, 11, 30).toISOString(),
    });
    if (check.ok) expect(check.scheduledAt).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00\.000Z$/);
  });
});

describe("service form defaults", () => {
  it("opens a new service on today's date from 09:00 to 11:00 with no name", () => {
    expect(initialFields(null, local(2026, 3, 1, 23, 59))).toEqual({ name: "", date: "2026-03-01", start: "09:00", end: "11:00" });
  });

  it("opens an edited service on its local date and clock times, whatever form the instants were stored in", () => {
    const at = local(2026, 12, 20, 19, 30);
    const end = local(2026, 12, 20, 21, 5);
    expect(
      initialFields({ id: "x", name: "Culto de domingo", scheduled_at: at.toISOString(), scheduled_end: end.toISOString() }),
    ).toEqual({ name: "Culto de domingo", date: "2026-12-20", start: "19:30", end: "21:05" });
  });
});
