// What the editor draws and marks for dragging: the attributes that let a
// pointer position be measured against rows and blocks, whether a row or a
// block is the one being dragged, and the gaps and lines that turn blue
// where a drop would land.
import type { DragSource, DropTarget } from "./moves";
import { BLOCK_ATTR, ROW_SECTION_ATTR, ROW_SONG_ATTR } from "./useDragMoves";
import "./moves.css";

/** Attributes for a song row's box. */
export function rowMarks(sectionId: string, songId: string) {
  return { [ROW_SECTION_ATTR]: sectionId, [ROW_SONG_ATTR]: songId };
}

/** Attributes for a section block (header, rows and its add button). */
export function blockMarks(sectionId: string) {
  return { [BLOCK_ATTR]: sectionId };
}

export function isDraggedRow(source: DragSource | null, sectionId: string, songId: string): boolean {
  return source?.kind === "song" && source.sectionId === sectionId && source.songId === songId;
}

export function isDraggedSection(source: DragSource | null, sectionId: string): boolean {
  return source?.kind === "section" && source.sectionId === sectionId;
}

const targetsRow = (t: DropTarget | null, sectionId: string, songId: string | null) =>
  t?.kind === "song" && t.sectionId === sectionId && t.beforeSongId === songId;

/** The 2 px gap above a song row; a 4 px bar when a drop would land before the row. */
export function RowGap({ target, sectionId, songId }: { target: DropTarget | null; sectionId: string; songId: string }) {
  return <div className="move-row-gap" data-active={targetsRow(target, sectionId, songId) || undefined} aria-hidden="true" />;
}

/** After a section's last row while a song is dragged: 8 px, a 6 px bar when the drop would end the section. */
export function SectionEndGap({
  source,
  target,
  sectionId,
  hasSongs,
}: {
  source: DragSource | null;
  target: DropTarget | null;
  sectionId: string;
  hasSongs: boolean;
}) {
  if (source?.kind !== "song" || !hasSongs) return null;
  return <div className="move-end-gap" data-active={targetsRow(target, sectionId, null) || undefined} aria-hidden="true" />;
}

/** The line before a section block (`beforeSectionId` null: the one after the last). */
export function SectionDropLine({ target, beforeSectionId }: { target: DropTarget | null; beforeSectionId: string | null }) {
  const active = target?.kind === "section" && target.beforeSectionId === beforeSectionId;
  return <div className="move-section-line" data-active={active || undefined} aria-hidden="true" />;
}
