import { useEffect, useRef, useState, type FormEvent } from "react";
import { Calendar, Clock, Loader2 } from "lucide-react";
import { DIALOG_WIDTHS, DialogFrame, Tooltip } from "../common";
import { isOnline, useOnline } from "../data/online";
import { showToast } from "../common/toastStore";
import { saveService } from "./serviceChanges";
import { checkServiceForm, initialFields } from "./serviceForm";
import type { EditedService, ServiceFormFields } from "./serviceForm";
import "./services.css";

export interface PlaylistFormModalProps {
  open: boolean;
  /** The service to edit; null or absent for a new one. */
  playlist?: EditedService | null;
  onClose: () => void;
  /** Called with the service's id once it is saved; the dialog then closes. */
  onSaved: (id: string) => void;
}

/** Toast after a creation whose sync failed: the service exists, the local copy does not show it yet. */
export const CREATED_UNSYNCED = {
  title: "Culto criado",
  body: "Não foi possível sincronizar agora; a lista pode estar desatualizada.",
} as const;

/** The dialog that creates a service or edits its name, date and times. */
export function PlaylistFormModal({ open, playlist = null, onClose, onSaved }: PlaylistFormModalProps) {
  if (!open) return null;
  // Keyed by the service: a new opening, or another service, starts afresh.
  return <FormDialog key={playlist?.id ?? "new"} playlist={playlist} onClose={onClose} onSaved={onSaved} />;
}

function FormDialog({
  playlist,
  onClose,
  onSaved,
}: {
  playlist: EditedService | null;
  onClose: () => void;
  onSaved: (id: string) => void;
}) {
  const online = useOnline();
  const isNew = playlist === null;
  const [fields, setFields] = useState<ServiceFormFields>(() => initialFields(playlist));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // While a save runs the dialog stays: closed then, the save would finish
  // with no one left to reload the list or the editor, and a member who sees
  // no new service is tempted to create it again.
  const close = () => {
    if (!saving) onClose();
  };

  const set = (key: keyof ServiceFormFields) => (e: { target: { value: string } }) =>
    setFields((f) => ({ ...f, [key]: e.target.value }));

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (saving) return;
    const check = checkServiceForm(fields, { isNew, online: isOnline() });
    if (!check.ok) {
      setError(check.message);
      return;
    }
    setSaving(true);
    setError(null);
    const answer = await saveService(playlist?.id ?? null, {
      name: check.name,
      scheduledAt: check.scheduledAt,
      scheduledEnd: check.scheduledEnd,
    });
    if (!mounted.current) return;
    setSaving(false);
    if (answer.kind === "refused") {
      setError(answer.message);
      return;
    }
    if (answer.syncError !== null && !isNew) {
      // The edit is on the backend; saving again only repeats it, so the
      // dialog stays with the sync's words.
      setError(answer.syncError);
      return;
    }
    if (answer.syncError !== null) {
      // A second "Criar" would make a second service: the dialog closes and
      // says the list may lag behind.
      showToast("info", CREATED_UNSYNCED.title, CREATED_UNSYNCED.body);
    }
    onSaved(answer.id);
    onClose();
  };

  const primary = (
    <button type="submit" className={`btn-primary${saving ? " busy" : ""}`} disabled={saving || !online}>
      {saving && <Loader2 size={14} className="animate-spin-smooth" aria-hidden="true" />}
      {saving ? "Salvando…" : isNew ? "Criar" : "Salvar"}
    </button>
  );

  return (
    <DialogFrame
      title={isNew ? "Novo culto" : "Editar culto"}
      onClose={close}
      closeDisabled={saving}
      width={DIALOG_WIDTHS.serviceForm}
    >
      <form className="service-form" onSubmit={(e) => void submit(e)} noValidate>
        <label className="service-form-label">
          <span>Nome</span>
          <input
            className="field"
            type="text"
            value={fields.name}
            onChange={set("name")}
            placeholder="Domingo Manhã, Vigília, Ensaio…"
            autoFocus
          />
        </label>
        <label className="service-form-label">
          <span>
            <Calendar size={12} aria-hidden="true" /> Data
          </span>
          <input className="field" type="date" value={fields.date} onChange={set("date")} />
        </label>
        <div className="service-form-times">
          <label className="service-form-label">
            <span>
              <Clock size={12} aria-hidden="true" /> Início
            </span>
            <input className="field" type="time" value={fields.start} onChange={set("start")} />
          </label>
          <label className="service-form-label">
            <span>
              <Clock size={12} aria-hidden="true" /> Término
            </span>
            <input className="field" type="time" value={fields.end} onChange={set("end")} />
          </label>
        </div>
        {error !== null && (
          <p className="service-form-error" role="alert">
            {error}
          </p>
        )}
        <div className="service-form-buttons">
          <button type="button" className="btn-secondary" onClick={onClose} disabled={saving}>
            Cancelar
          </button>
          {online ? primary : <Tooltip text="Sem conexão">{<span className="tooltip-anchor">{primary}</span>}</Tooltip>}
        </div>
      </form>
    </DialogFrame>
  );
}
