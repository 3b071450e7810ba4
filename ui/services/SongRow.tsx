// One song of a section in the service editor: the grip that moves it (an
// empty space of the same width for a played row, which stays put) and the
// library's song card in its row look, with the service around it.
import { GripVertical } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import { SongCard } from "../library";
import type { PlaylistContext } from "../library";
import { rowMarks } from "./MoveMarks";
import type { LoadedRow } from "./sections";

export interface SongRowProps {
  row: LoadedRow;
  context: PlaylistContext;
  /** A press on the grip; a move starts here. Played rows have no grip. */
  onGripDown?: (e: MouseEvent<HTMLButtonElement>) => void;
  /** Drawn faded while it is being moved. */
  dragged?: boolean;
  /** Drawn just above the row, inside its box (a drop indicator). */
  before?: ReactNode;
}

/** The key of a row in a service: a song is in a section at most once. */
export function rowKey(row: { section_id: string; song_id: string }): string {
  return `${row.section_id}:${row.song_id}`;
}

export function SongRow({ row, context, onGripDown, dragged = false, before }: SongRowProps) {
  const handle = context.played ? (
    <span className="song-row-grip-space" aria-hidden="true" />
  ) : (
    <button
      type="button"
      className="song-row-grip"
      aria-label="Arrastar para reordenar"
      title="Arrastar para reordenar"
      onMouseDown={onGripDown}
    >
      <GripVertical size={14} aria-hidden="true" />
    </button>
  );
  return (
    <div
      className={`song-row${dragged ? " dragged" : ""}`}
      data-row-key={rowKey(row)}
      data-section-id={row.section_id}
      data-song-id={row.song_id}
      data-played={context.played ? "true" : undefined}
      {...rowMarks(row.section_id, row.song_id)}
    >
      {before}
      <SongCard song={row.song} variant="list" dragHandle={handle} playlistContext={context} />
    </div>
  );
}
