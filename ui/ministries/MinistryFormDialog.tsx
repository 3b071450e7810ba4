import type { KeyboardEvent } from "react";
import { DialogFrame } from "../common";
import { busyLabel, useRemoteControl } from "../data/offline";
import { ColorSwatches } from "./ColorSwatches";
import { MINISTRY_TEXTS as T } from "./texts";

export interface MinistryFormState {
  name: string;
  colorIndex: number;
  busy: boolean;
  message: string | null;
}

interface Props {
  mode: "create" | "edit";
  state: MinistryFormState;
  onName: (name: string) => void;
  onColor: (index: number) => void;
  onConfirm: () => void;
  /** "Cancelar", the "x" and a press on the backdrop; ignored while the request runs. */
  onCancel: () => void;
}

export const MINISTRY_DIALOG_WIDTH = "26rem";

/** The creation dialog of the list and the edit dialog of the detail: a name and a colour. */
export function MinistryFormDialog({ mode, state, onName, onColor, onConfirm, onCancel }: Props) {
  const { name, colorIndex, busy, message } = state;
  const confirm = useRemoteControl(busy, name.trim() === "");
  const cancel = () => {
    if (!busy) onCancel();
  };
  // Enter confirms through the handler itself, so that offline it still
  // says why nothing was sent (the button is disabled then).
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    onConfirm();
  };
  const create = mode === "create";
  return (
    <DialogFrame title={create ? T.createHeading : T.editHeading} onClose={cancel} width={MINISTRY_DIALOG_WIDTH}>
      <div className="ministry-form">
        <label className="ministry-label">
          {T.nameLabel}
          <input
            className="field"
            value={name}
            placeholder={create ? T.namePlaceholder : undefined}
            autoFocus
            onChange={(e) => onName(e.target.value)}
            onKeyDown={onKeyDown}
          />
        </label>
        <div className="ministry-label">
          {T.colorLabel}
          <ColorSwatches value={colorIndex} onChange={onColor} withCheck={!create} />
        </div>
        {message && (
          <p className="ministry-message" role="alert">
            {message}
          </p>
        )}
        <div className="ministry-dialog-buttons">
          <button type="button" className="btn-secondary" disabled={busy} onClick={cancel}>
            {T.cancel}
          </button>
          <button type="button" className="btn-primary" {...confirm} onClick={onConfirm}>
            {create ? busyLabel(busy, T.create, "create") : busyLabel(busy, T.save, "save")}
          </button>
        </div>
      </div>
    </DialogFrame>
  );
}
