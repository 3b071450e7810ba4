// What the service form holds and the checks its fields pass before anything
// is sent: pure functions of the fields, the network flag and the present
// moment, so that the dialog only has to show their answer.
import { fromDateTimeInputs, startOfLocalDay, toDateInput, toMillis, toTimeInput } from "./schedule";
import type { Now, ServiceSchedule } from "./schedule";

export interface ServiceFormFields {
  name: string;
  /** "2026-12-20" */
  date: string;
  /** "09:00" */
  start: string;
  /** "11:00" */
  end: string;
}

/** The service being edited, as far as the form needs it. */
export interface EditedService extends ServiceSchedule {
  id: string;
  name: string;
}

export const NEW_SERVICE_START = "09:00";
export const NEW_SERVICE_END = "11:00";

export const FORM_TEXTS = {
  offline: "Sem conexão. Conecte-se à internet pra salvar.",
  noName: "Dê um nome ao culto.",
  missingFields: "Preencha data, hora de início e hora de término.",
  endNotAfterStart: "A hora de término precisa ser depois da hora de início.",
  pastDay: "Não dá para criar um culto em um dia que já passou.",
  noOrg: "Organização não selecionada.",
} as const;

/** The fields as the dialog opens: a new service today 09:00–11:00, or the edited one's own values. */
export function initialFields(service: EditedService | null, now?: Now): ServiceFormFields {
  if (!service) {
    return { name: "", date: toDateInput(now ?? Date.now()), start: NEW_SERVICE_START, end: NEW_SERVICE_END };
  }
  return {
    name: service.name,
    date: toDateInput(service.scheduled_at),
    start: toTimeInput(service.scheduled_at),
    end: toTimeInput(service.scheduled_end),
  };
}

export type FormCheck =
  | { ok: true; name: string; scheduledAt: string; scheduledEnd: string }
  | { ok: false; message: string };

/**
 * The five checks, in the order the user meets them; the first that fails
 * gives its sentence. On success: the trimmed name and both instants as
 * stored (UTC with milliseconds and "Z"), the end taken on the start's date.
 */
export function checkServiceForm(
  fields: ServiceFormFields,
  { isNew, online, now }: { isNew: boolean; online: boolean; now?: Now },
): FormCheck {
  if (!online) return { ok: false, message: FORM_TEXTS.offline };
  const name = fields.name.trim();
  if (name === "") return { ok: false, message: FORM_TEXTS.noName };
  if (fields.date === "" || fields.start === "" || fields.end === "") {
    return { ok: false, message: FORM_TEXTS.missingFields };
  }
  const scheduledAt = fromDateTimeInputs(fields.date, fields.start);
  const scheduledEnd = fromDateTimeInputs(fields.date, fields.end);
  // A text the pickers would never give (typed by hand into a field that
  // does not check) counts as not filled in.
  if (scheduledAt === null || scheduledEnd === null) return { ok: false, message: FORM_TEXTS.missingFields };
  if (toMillis(scheduledEnd) <= toMillis(scheduledAt)) return { ok: false, message: FORM_TEXTS.endNotAfterStart };
  if (isNew && toMillis(scheduledAt) < startOfLocalDay(now ?? Date.now())) {
    return { ok: false, message: FORM_TEXTS.pastDay };
  }
  return { ok: true, name, scheduledAt, scheduledEnd };
}
