// The question asked before a dropped section is merged into its
// neighbour: its songs move over and the section itself goes away.
import { TriangleAlert } from "lucide-react";
import { DialogFrame, DIALOG_WIDTHS } from "../common";
import { formatSongCount } from "./schedule";
import type { MoveSection } from "./moves";
import "./moves.css";

export interface MergeSectionsDialogProps {
  source: MoveSection;
  target: MoveSection;
  /** "Cancelar", the "x" and the backdrop. */
  onCancel: () => void;
  onConfirm: () => void;
}

export function MergeSectionsDialog({ source, target, onCancel, onConfirm }: MergeSectionsDialogProps) {
  return (
    <DialogFrame
      width={DIALOG_WIDTHS.mergeConfirm}
      onClose={onCancel}
      title={
        <span className="merge-title">
          <TriangleAlert className="merge-icon" size={18} aria-hidden="true" />
          Fundir seções?
        </span>
      }
    >
      <p className="merge-sentence">
        As {formatSongCount(source.songs.length)} de <strong>{source.label}</strong> serão movidas pra a seção{" "}
        <strong>{target.label}</strong> ({formatSongCount(target.songs.length)}).
      </p>
      <div className="merge-buttons">
        <button type="button" className="btn-secondary" onClick={onCancel}>
          Cancelar
        </button>
        <button type="button" className="btn-primary" onClick={onConfirm}>
          Fundir
        </button>
      </div>
    </DialogFrame>
  );
}
