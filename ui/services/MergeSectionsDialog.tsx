// The question asked before a dropped section is merged into its
// neighbour: its songs move over and the section itself goes away.
import { TriangleAlert } from "lucide-react";
import { DialogFrame, DIALOG_WIDTHS } from "../common";
import { formatSongCount } from "./schedule";
import type { DragMoves } from "./useDragMoves";
import "./moves.css";

export interface MergeSectionsDialogProps {
  /** The drags' state: the dialog shows while a merge waits for an answer. */
  drag: Pick<DragMoves, "pendingMerge" | "cancelMerge" | "confirmMerge">;
}

/** "Cancelar", the "x" and the backdrop drop the question; "Fundir" merges. */
export function MergeSectionsDialog({ drag }: MergeSectionsDialogProps) {
  const pending = drag.pendingMerge;
  if (!pending) return null;
  const { sourceSection: source, targetSection: target } = pending;
  const onCancel = drag.cancelMerge;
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
        <button type="button" className="btn-primary" onClick={() => void drag.confirmMerge()}>
          Fundir
        </button>
      </div>
    </DialogFrame>
  );
}
