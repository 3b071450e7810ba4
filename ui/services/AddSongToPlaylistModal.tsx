// "Adicionar música": picks songs of the library for one section of a
// service, one addition at a time, and stays open so several can be added in
// a row. A ministry's section starts with only that ministry's songs shown.
import { Check, Loader2, Music, Plus, Search } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { DIALOG_WIDTHS, DialogFrame } from "../common";
import { getDb } from "../data/db";
import { offlineMessage, OFFLINE_TOOLTIP } from "../data/offline";
import { useOnline } from "../data/online";
import { logOutcome, outcomeOf } from "../data/outcomes";
import { addSongToPlaylist } from "../data/remote";
import type { SectionOwner } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { SELECT_ALL_SONG_GROUPS, SELECT_SONGS_BY_ORG_BY_TITLE } from "../data/statements";
import { syncSelectedOrg } from "./editorChanges";
import type { SongRecord } from "./sections";

export interface AddSongToPlaylistModalProps {
  playlistId: string;
  sectionId: string;
  /** The section's ministry: the list starts filtered to its songs when set. */
  groupId: string | null;
  /** What the new entry says of its section (see `sectionOwner`). */
  owner: SectionOwner;
  /** Called after each song was added and synced; the editor reloads. */
  onAdded: () => void;
  onClose: () => void;
}

interface Library {
  songs: SongRecord[];
  ministriesOf: Map<string, string[]>;
}

/** The songs shown for a search text and the ministry filter. */
export function filterSongs(library: Library, groupId: string | null, onlyMinistry: boolean, search: string): SongRecord[] {
  let list = library.songs;
  if (onlyMinistry && groupId !== null) list = list.filter((s) => library.ministriesOf.get(s.id)?.includes(groupId));
  const needle = search.trim().toLowerCase();
  if (needle !== "") {
    list = list.filter((s) => s.title.toLowerCase().includes(needle) || (s.artist ?? "").toLowerCase().includes(needle));
  }
  return list;
}

export function AddSongToPlaylistModal({ playlistId, sectionId, groupId, owner, onAdded, onClose }: AddSongToPlaylistModalProps) {
  const online = useOnline();
  const [library, setLibrary] = useState<Library | null>(null);
  const [search, setSearch] = useState("");
  const [onlyMinistry, setOnlyMinistry] = useState(groupId !== null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const [added, setAdded] = useState<ReadonlySet<string>>(new Set());
  // Answers at once; the state lags one render behind a quick second choice.
  const busy = useRef(false);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const db = await getDb();
        const songs = await db.select<SongRecord>(SELECT_SONGS_BY_ORG_BY_TITLE, [selectedOrgId() ?? ""]);
        const links = await db.select<{ song_id: string; group_id: string }>(SELECT_ALL_SONG_GROUPS);
        const ministriesOf = new Map<string, string[]>();
        for (const l of links) {
          const list = ministriesOf.get(l.song_id);
          if (list) list.push(l.group_id);
          else ministriesOf.set(l.song_id, [l.group_id]);
        }
        if (alive) setLibrary({ songs, ministriesOf });
      } catch (err) {
        console.error("[AddSongToPlaylistModal] load falhou:", err);
        if (alive) setLibrary({ songs: [], ministriesOf: new Map() });
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const shown = useMemo(
    () => (library ? filterSongs(library, groupId, onlyMinistry, search) : []),
    [library, groupId, onlyMinistry, search],
  );

  const choose = async (song: SongRecord) => {
    const refusal = offlineMessage("addToService");
    if (refusal) {
      setError(refusal);
      return;
    }
    if (busy.current || added.has(song.id)) return;
    busy.current = true;
    setAdding(song.id);
    setError(null);
    try {
      const outcome = outcomeOf("add_song_to_playlist", await addSongToPlaylist(playlistId, song.id, sectionId, owner));
      logOutcome(outcome);
      if (!outcome.succeeded) {
        setError(outcome.message);
        return;
      }
      await syncSelectedOrg("AddSongToPlaylistModal");
      setAdded((prev) => new Set(prev).add(song.id));
      onAdded();
    } finally {
      busy.current = false;
      setAdding(null);
    }
  };

  const emptyText = library && library.songs.length === 0 ? "Sua biblioteca está vazia." : "Nenhuma música encontrada.";

  return (
    <DialogFrame title="Adicionar música" onClose={onClose} width={DIALOG_WIDTHS.addSong} className="add-song-dialog">
      <label className="add-song-search">
        <Search size={16} aria-hidden="true" />
        <input
          className="field"
          type="search"
          aria-label="Buscar"
          placeholder="Buscar por título ou artista…"
          value={search}
          autoFocus
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      {groupId !== null && (
        <button type="button" className="add-song-filter" onClick={() => setOnlyMinistry((v) => !v)}>
          {onlyMinistry ? "Mostrar todas as músicas" : "Mostrar apenas deste ministério"}
        </button>
      )}
      <ul className="add-song-list styled-scroll" aria-label="Músicas">
        {library && shown.length === 0 && <li className="add-song-empty">{emptyText}</li>}
        {shown.map((song) => {
          const isAdded = added.has(song.id);
          const isAdding = adding === song.id;
          // Offline rows stay pressable: a press says why nothing happens.
          return (
            <li key={song.id}>
              <button
                type="button"
                className={`add-song-row${!online ? " offline" : ""}`}
                disabled={online && (isAdded || adding !== null)}
                aria-disabled={!online || undefined}
                title={online ? undefined : OFFLINE_TOOLTIP}
                onClick={() => void choose(song)}
              >
                <span className="add-song-thumb" aria-hidden="true">
                  {song.thumbnail_url ? <img src={song.thumbnail_url} alt="" /> : <Music size={16} />}
                </span>
                <span className="add-song-text">
                  <span className="add-song-title">{song.title}</span>
                  <span className="add-song-artist">{song.artist}</span>
                </span>
                <span className="add-song-state" aria-hidden="true">
                  {isAdding ? (
                    <Loader2 size={16} className="animate-spin-smooth" />
                  ) : isAdded ? (
                    <Check size={16} className="add-song-done" />
                  ) : (
                    <Plus size={16} />
                  )}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {error && (
        <p className="add-song-error" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="btn-secondary add-song-done-button" onClick={onClose}>
        Concluído
      </button>
    </DialogFrame>
  );
}
