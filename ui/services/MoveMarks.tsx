// What the editor draws for dragging: the grips that start a drag, the
// marks that let a pointer position be measured against rows and blocks, and
// the gaps and lines that turn blue where a drop would land.
import type { ReactNode } from "react";
import { GripVertical } from "lucide-react";
import type { DropTarget } from "./moves";
import { BLOCK_ATTR, ROW_SECTION_ATTR, ROW_SONG_ATTR, type DragMoves } from "./useDragMoves";
import "./moves.css";

type Drag = Pick<DragMoves, "source" | "target" | "startSongDrag" | "startSectionDrag" | "endDrag">;

const targetsRow = (t: DropTarget | null, sectionId: string, songId: string | null) =>
  t?.kind === "song" && t.sectionId === sectionId && t.beforeSongId === songId;

/** Attributes for a song row's own box (not its gap): measured, and faded while dragged. */
export function rowMarks(drag: Pick<Drag, "source">, sectionId: string, songId: string) {
  const s = drag.source;
  const dragged = s?.kind === "song" && s.sectionId === sectionId && s.songId === songId;
  return { [ROW_SECTION_ATTR]: sectionId, [ROW_SONG_ATTR]: songId, "data-move-dragged": dragged ? "" : undefined };
}

/** Attributes for a section block (header, rows and its add button). */
export function blockMarks(drag: Pick<Drag, "source">, sectionId: string) {
  const s = drag.source;
  const dragged = s?.kind === "section" && s.sectionId === sectionId;
  return { [BLOCK_ATTR]: sectionId, "data-move-dragged": dragged ? "" : undefined };
}

/** The 2 px gap above a song row; a 4 px bar when a drop would land before the row. */
export function RowGap({ drag, sectionId, songId }: { drag: Pick<Drag, "target">; sectionId: string; songId: string }) {
  return <div className="move-row-gap" data-active={targetsRow(drag.target, sectionId, songId) || undefined} aria-hidden="true" />;
}

/** After a section's last row while a song is dragged: 8 px, a 6 px bar when the drop would end the section. */
export function SectionEndGap({ drag, sectionId, hasSongs }: { drag: Pick<Drag, "source" | "target">; sectionId: string; hasSongs: boolean }) {
  if (drag.source?.kind !== "song" || !hasSongs) return null;
  return <div className="move-end-gap" data-active={targetsRow(drag.target, sectionId, null) || undefined} aria-hidden="true" />;
}

/** The line before a section block (`beforeSectionId` null: the one after the last). */
export function SectionDropLine({ drag, beforeSectionId }: { drag: Pick<Drag, "target">; beforeSectionId: string | null }) {
  const t = drag.target;
  const active = t?.kind === "section" && t.beforeSectionId === beforeSectionId;
  return <div className="move-section-line" data-active={active || undefined} aria-hidden="true" />;
}

const SONG_GRIP = "Arrastar para reordenar";

/** A row's grip; a played row keeps its place with an empty space instead. */
export function SongGrip({ drag, sectionId, songId, played }: { drag: Drag; sectionId: string; songId: string; played: boolean }): ReactNode {
  if (played) return <span className="move-grip-space" aria-hidden="true" />;
  return (
    <button
      type="button"
      tabIndex={-1}
      className="move-grip song"
      aria-label={SONG_GRIP}
      title={SONG_GRIP}
      onPointerDown={(e) => drag.startSongDrag(e, sectionId, songId)}
      onPointerUp={drag.endDrag}
    >
      <GripVertical size={14} aria-hidden="true" />
    </button>
  );
}

/** A section header's grip; a section not saved yet cannot move. */
export function SectionGrip({ drag, sectionId, unsaved }: { drag: Drag; sectionId: string; unsaved: boolean }) {
  return (
    <button
      type="button"
      tabIndex={-1}
      className="move-grip section"
      aria-label="Mover seção"
      title={unsaved ? "Adicione uma música para mover" : "Mover seção"}
      disabled={unsaved}
      onPointerDown={(e) => drag.startSectionDrag(e, sectionId)}
      onPointerUp={drag.endDrag}
    >
      <GripVertical size={16} aria-hidden="true" />
    </button>
  );
}
