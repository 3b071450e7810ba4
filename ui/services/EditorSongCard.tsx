// A compact song row for the service editor until the library's song card
// offers its list form: number or tick, title and artist, the played toggle
// and the menu with "Remover deste culto".
import { Check, RotateCcw, X } from "lucide-react";
import type { ReactNode } from "react";
import { ActionMenu } from "../common";
import type { PlayerService, PlayerSong } from "../player";
import type { SongRecord } from "./sections";
import { SongThumb } from "./SongThumb";

export interface PlaylistContext {
  playlist: PlayerService;
  songs: readonly PlayerSong[];
  position: number;
  indexInList: number;
  played: boolean;
  onTogglePlayed: () => void;
  onRemoveFromPlaylist: () => void;
}

export interface EditorSongCardProps {
  song: SongRecord;
  variant?: "standalone" | "list";
  dragHandle?: ReactNode;
  playlistContext?: PlaylistContext;
}

export function SongCard({ song, dragHandle, playlistContext: ctx }: EditorSongCardProps) {
  return (
    <div className={`editor-song-card${ctx?.played ? " played" : ""}`}>
      {dragHandle}
      <span className="editor-song-number tabular">
        {ctx?.played ? <Check size={14} aria-label="Tocada" /> : ctx?.indexInList}
      </span>
      <SongThumb url={song.thumbnail_url} size={40} />
      <span className="editor-song-text">
        <span className="editor-song-title">{song.title}</span>
        <span className="editor-song-artist">{song.artist}</span>
      </span>
      {ctx && (
        <button
          type="button"
          className="editor-song-toggle"
          aria-label={ctx.played ? "Desmarcar como tocada" : "Marcar como tocada"}
          title={ctx.played ? "Desmarcar como tocada" : "Marcar como tocada"}
          onClick={ctx.onTogglePlayed}
        >
          {ctx.played ? <RotateCcw size={14} aria-hidden="true" /> : <Check size={14} aria-hidden="true" />}
        </button>
      )}
      {ctx && (
        <ActionMenu
          items={[
            {
              key: "remove",
              label: "Remover deste culto",
              icon: <X size={14} aria-hidden="true" />,
              onSelect: ctx.onRemoveFromPlaylist,
              needsNetwork: true,
            },
          ]}
        />
      )}
    </div>
  );
}
