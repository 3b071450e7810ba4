import { createElement, memo, useEffect, useState } from "react";
import type { CSSProperties, ReactNode } from "react";
import { Check, Download, HardDrive, Music, Pause, Pencil, Play, Trash2, Undo2, X } from "lucide-react";
import { ActionMenu } from "../common";
import type { ActionMenuItem } from "../common";
import { useOnline } from "../data/online";
import { useHasAudioFile } from "../media/audioFolder";
import { DownloadBadge } from "../media/DownloadBadge";
import type { BadgeState, DownloadBadgeProps } from "../media/DownloadBadge";
import { useDownloadQueue } from "../media/downloadQueue";
import { pauseAudio } from "../player/audioEngine";
import { startPlayback } from "../player/operations";
import { usePlayerStore } from "../player/playerStore";
import type { PlayerService, PlayerSong } from "../player/types";
import { durationText } from "./listing";
import { deleteSongFromLibrary, exportSong, removeFromDevice } from "./songActions";
import { SONG_TYPES, songTypeOf } from "../common/songTypes";
import type { LibrarySong } from "../data/librarySong";
import "./songCard.css";

/** How long the badge shows a finished download before the play control takes its place. */
export const JUST_COMPLETED_MS = 800;

export const DELETE_QUESTION = "Excluir esta música da biblioteca? Essa ação não pode ser desfeita.";

/** A song shown as part of a service. */
export interface PlaylistContext {
  playlist: PlayerService;
  /** The songs the player takes as its queue when this one is started. */
  songs: readonly PlayerSong[];
  /** This song's place in `songs`. */
  position: number;
  /** 1-based number shown at the left. */
  number: number;
  played: boolean;
  onTogglePlayed: () => void;
  onRemove: () => void | Promise<unknown>;
  /** Entries that move the song within the service, shown before "Remover deste culto". */
  moveItems?: readonly ActionMenuItem[];
}

export interface SongCardProps {
  song: LibrarySong;
  playlistContext?: PlaylistContext;
  /** Opens the song editor; without it the menu has no "Editar". */
  onEdit?: () => void;
  /** "standalone": 56 px thumbnail on its own card; "list": 40 px thumbnail in a compact row. */
  variant?: "standalone" | "list";
  /** Drawn at the left edge (the service editor's drag handle). */
  dragHandle?: ReactNode;
}

/**
 * What sits over the thumbnail: a download badge, the play control, or
 * nothing while it is not known whether the file is there (the folder's
 * first listing has not answered): offering a download of a song that is on
 * the disk, or showing it as missing in a service, would be wrong.
 */
function overlayOf(justCompleted: boolean, entryState: string | undefined, file: boolean | null): BadgeState | "play" | null {
  if (justCompleted) return "completed";
  if (entryState === "queued") return "queued";
  if (entryState === "downloading") return "downloading";
  if (file === null) return null;
  return file ? "play" : "not_downloaded";
}

/**
 * The song's "just completed" moment: 800 ms after its download finishes,
 * cleared by a cancel. Held with the song's id, so a card given another song
 * (a list reuses its rows) does not show it for the new one.
 */
function useJustCompleted(songId: string): boolean {
  const [completedFor, setCompletedFor] = useState<string | null>(null);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const queue = useDownloadQueue.getState();
    const offCompleted = queue.subscribeCompleted((id) => {
      if (id !== songId) return;
      clearTimeout(timer);
      setCompletedFor(songId);
      timer = setTimeout(() => setCompletedFor(null), JUST_COMPLETED_MS);
    });
    const offCanceled = queue.subscribeCanceled((id) => {
      if (id !== songId) return;
      clearTimeout(timer);
      setCompletedFor(null);
    });
    return () => {
      clearTimeout(timer);
      offCompleted();
      offCanceled();
    };
  }, [songId]);
  return completedFor === songId;
}

// The icons a card draws, made once: an element that is the very same object
// as at the last render is skipped by the interface's renderer, so a card given
// another song (a search reuses the cards on screen) does not draw its icons
// again (an icon builds all its attributes anew each time it is drawn).
const THUMB_ICON = <Music size={20} aria-hidden="true" />;
const THUMB_ICON_COMPACT = <Music size={16} aria-hidden="true" />;
const PLAY_ICON = <Play size={14} aria-hidden="true" />;
const PAUSE_ICON = <Pause size={14} aria-hidden="true" />;
const PLAYED_ICON = <Check size={14} aria-hidden="true" />;
const MARK_PLAYED_ICON = <Check size={15} aria-hidden="true" />;
const UNMARK_PLAYED_ICON = <Undo2 size={15} aria-hidden="true" />;
const CHIP_ICONS = new Map(SONG_TYPES.map((t) => [t.value, createElement(t.icon, { size: 10, "aria-hidden": true })]));

/** Drawn again only when the song's type changes. */
const TypeChip = memo(function TypeChip({ songType }: { songType: string | null }) {
  const look = songTypeOf(songType);
  return (
    <span
      className="song-chip"
      style={{ color: look.color, background: `${look.color}33`, borderColor: `${look.color}66` }}
    >
      {CHIP_ICONS.get(look.value)}
      {look.label.toUpperCase()}
    </span>
  );
});

function MenuLabel({ text, hint }: { text: string; hint?: string }) {
  return (
    <span className="song-menu-label">
      <span>{text}</span>
      {hint && <span className="song-menu-hint">{hint}</span>}
    </span>
  );
}

/** The download badge with the network state it needs; a card with its file does not watch the network. */
function CardBadge(props: Omit<DownloadBadgeProps, "online">) {
  const online = useOnline();
  return <DownloadBadge {...props} online={online} />;
}

/** Whether this song is the player's current song, and whether it plays. */
function usePlayerRole(songId: string): "none" | "current" | "playing" {
  return usePlayerStore((s) => (s.currentSong?.id !== songId ? "none" : s.isPlaying ? "playing" : "current"));
}

export function SongCard({ song, playlistContext, onEdit, variant = "standalone", dragHandle }: SongCardProps) {
  const file = useHasAudioFile(song.id);
  const downloaded = file === true;
  const justCompleted = useJustCompleted(song.id);
  const entry = useDownloadQueue((s) => s.byId[song.id]);
  const role = usePlayerRole(song.id);
  const isCurrent = role !== "none";
  const playing = role === "playing";
  // What the card holds for its song is held with the song's id: a list
  // reuses a card for another song, and then none of it applies.
  const [menuOpenFor, setMenuOpenFor] = useState<string | null>(null);
  const [failedDeletion, setFailedDeletion] = useState<{ songId: string; message: string } | null>(null);
  const menuOpen = menuOpenFor === song.id;
  const deleteError = failedDeletion?.songId === song.id ? failedDeletion.message : null;
  // The icon takes the picture's place when there is none or it cannot load
  // (offline, a removed video); it is not drawn under every picture, since a
  // list mounts a screenful of cards at each keystroke of a search.
  const [failedPicture, setFailedPicture] = useState<string | null>(null);
  const picture = song.thumbnail_url && song.thumbnail_url !== failedPicture ? song.thumbnail_url : null;

  const overlay = overlayOf(justCompleted, entry?.state, file);
  const look = songTypeOf(song.song_type);
  const duration = durationText(song.duration_seconds);
  const missing = playlistContext !== undefined && overlay === "not_downloaded";
  const compact = variant === "list";

  const onPlay = () => {
    if (isCurrent && usePlayerStore.getState().isPlaying) {
      pauseAudio();
      usePlayerStore.getState().pause();
      return;
    }
    void startPlayback(
      song,
      playlistContext
        ? { playlist: playlistContext.playlist, songs: playlistContext.songs, position: playlistContext.position }
        : undefined,
    );
  };

  const items: ActionMenuItem[] = [];
  if (onEdit) items.push({ key: "edit", label: "Editar", icon: <Pencil size={15} />, needsNetwork: true, onSelect: onEdit });
  if (downloaded) {
    items.push({
      key: "export",
      label: <MenuLabel text="Exportar como MP3" hint="Salva na pasta Downloads" />,
      icon: <Download size={15} />,
      onSelect: () => void exportSong(song),
    });
    items.push({
      key: "device",
      label: <MenuLabel text="Apagar do dispositivo" hint="Libera espaço — pode baixar de novo" />,
      icon: <HardDrive size={15} />,
      onSelect: () => void removeFromDevice(song),
    });
  }
  if (playlistContext) {
    if (playlistContext.moveItems) items.push(...playlistContext.moveItems);
    items.push({
      key: "remove",
      label: "Remover deste culto",
      icon: <X size={15} />,
      needsNetwork: true,
      onSelect: playlistContext.onRemove,
    });
  } else {
    items.push({
      key: "delete",
      label: "Excluir da biblioteca",
      icon: <Trash2 size={15} />,
      needsNetwork: true,
      destructive: { question: DELETE_QUESTION, confirmLabel: "Excluir", error: deleteError },
      onSelect: async () => {
        setFailedDeletion(null);
        // Not known yet counts as there: removing a file that is not there does nothing.
        const result = await deleteSongFromLibrary(song, file !== false);
        if (result.ok) return true;
        setFailedDeletion({ songId: song.id, message: result.message });
        return false;
      },
    });
  }

  const classes = ["song-card", compact ? "list" : "standalone"];
  if (menuOpen) classes.push("menu-open");
  if (playing) classes.push("playing");
  if (missing) classes.push("missing");
  if (playlistContext?.played) classes.push("played");
  const style = playing ? ({ "--song-tint": look.color } as CSSProperties) : undefined;

  return (
    <div className={classes.join(" ")} style={style} data-song-id={song.id}>
      {dragHandle}
      {playlistContext && (
        <span className="song-number" aria-label={playlistContext.played ? "Tocada" : undefined}>
          {playlistContext.played ? PLAYED_ICON : playlistContext.number}
        </span>
      )}
      <div className="song-thumb">
        {picture ? (
          // The same element for the next song's picture: a search that
          // gives the card another song changes only its source. The web view
          // drops the old picture at once (it is not shown while the new one
          // loads) and fires no error for a source left behind.
          <img src={picture} alt="" loading="lazy" decoding="async" draggable={false} onError={() => setFailedPicture(picture)} />
        ) : (
          <span className="song-thumb-icon">
            {compact ? THUMB_ICON_COMPACT : THUMB_ICON}
          </span>
        )}
        {overlay === "play" ? (
          <button
            type="button"
            className={`song-play${playing ? " active" : ""}`}
            aria-label={playing ? "Pausar" : "Tocar"}
            onClick={(e) => {
              e.stopPropagation();
              onPlay();
            }}
          >
            <span className="song-play-disc">
              {playing ? PAUSE_ICON : PLAY_ICON}
            </span>
          </button>
        ) : overlay ? (
          <CardBadge
            state={overlay}
            progress={entry?.progress ?? 0}
            compact={compact}
            alert={missing}
            error={entry?.state === "error" ? entry.error || "Falha" : undefined}
            onDownload={() => useDownloadQueue.getState().enqueue(song.id, song.youtube_url)}
            onCancel={() => useDownloadQueue.getState().cancel(song.id)}
          />
        ) : null}
      </div>
      <div className="song-body">
        <div className="song-title" title={song.title}>
          {song.title}
        </div>
        <div className="song-meta">
          <TypeChip songType={song.song_type} />
          {song.artist ? (
            <>
              <span className="song-dot">·</span>
              <span className="song-artist">{song.artist}</span>
            </>
          ) : null}
        </div>
      </div>
      {duration && <span className="song-duration">{duration}</span>}
      {playlistContext && (
        <button
          type="button"
          className={`action-menu-trigger song-played-toggle${playlistContext.played ? " on" : ""}`}
          aria-label={playlistContext.played ? "Desmarcar como tocada" : "Marcar como tocada"}
          title={playlistContext.played ? "Desmarcar como tocada" : "Marcar como tocada"}
          onClick={(e) => {
            e.stopPropagation();
            playlistContext.onTogglePlayed();
          }}
        >
          {playlistContext.played ? UNMARK_PLAYED_ICON : MARK_PLAYED_ICON}
        </button>
      )}
      <span className="song-menu">
        <ActionMenu
          // Another song in this card: its menu closed.
          owner={song.id}
          items={items}
          onOpenChange={(open) => {
            setMenuOpenFor(open ? song.id : null);
            setFailedDeletion(null);
          }}
        />
      </span>
    </div>
  );
}
