import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Loader2, Music, Plus, Search } from "lucide-react";
import { ScreenHeader, SelectField } from "../common";
import { getDb } from "../data/db";
import { useRemoteControl } from "../data/offline";
import { useOnline } from "../data/online";
import { selectedOrgId } from "../data/selectedOrg";
import { SELECT_GROUP_NAMES_BY_ORG, SELECT_SONG_GROUPS_BY_ORG, SELECT_SONGS_BY_ORG_NEWEST } from "../data/statements";
import { useLibraryUiStore } from "./libraryUiStore";
import { filterSongs } from "./listing";
import { SongCard } from "./SongCard";
import type { LibrarySong, MinistryName } from "./types";
import { VirtualList } from "./VirtualList";
import "./library.css";

/** A standalone card (78 px) and the gap under it. */
export const LIBRARY_ROW_HEIGHT = 86;

export const LOAD_FAILED = "Não foi possível carregar a biblioteca.";

export interface LibraryData {
  songs: LibrarySong[];
  groupsBySong: Map<string, string[]>;
  groups: MinistryName[];
}

/** The organisation's songs (newest first), its ministries and which songs each holds, from the cache. */
export async function readLibrary(orgId: string): Promise<LibraryData> {
  const db = await getDb();
  const songs = await db.select<LibrarySong>(SELECT_SONGS_BY_ORG_NEWEST, [orgId]);
  const groups = await db.select<MinistryName>(SELECT_GROUP_NAMES_BY_ORG, [orgId]);
  const links = await db.select<{ song_id: string; group_id: string }>(SELECT_SONG_GROUPS_BY_ORG, [orgId]);
  const groupsBySong = new Map<string, string[]>();
  for (const { song_id, group_id } of links) {
    const list = groupsBySong.get(song_id);
    if (list) list.push(group_id);
    else groupsBySong.set(song_id, [group_id]);
  }
  return { songs, groupsBySong, groups };
}

type LoadState = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; data: LibraryData };

/**
 * The library as the cache holds it, read again when the organisation or
 * the library counter changes. A reload keeps the list it has on screen
 * until the new one is read (the scroll position with it); only the first
 * read of an organisation shows the loading view.
 */
function useLibraryData(orgId: string, seed: number): [LoadState, () => void] {
  const [state, setState] = useState<LoadState>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  const shownOrg = useRef<string | null>(null);

  useEffect(() => {
    let current = true;
    if (shownOrg.current !== orgId) setState({ kind: "loading" });
    readLibrary(orgId).then(
      (data) => {
        if (!current) return;
        shownOrg.current = orgId;
        setState({ kind: "ready", data });
      },
      (err: unknown) => {
        if (!current) return;
        console.error("[Library] leitura da biblioteca falhou:", err);
        shownOrg.current = null;
        setState({ kind: "failed" });
      },
    );
    return () => {
      current = false;
    };
  }, [orgId, seed, attempt]);

  const retry = useCallback(() => {
    setState({ kind: "loading" });
    setAttempt((n) => n + 1);
  }, []);
  return [state, retry];
}

function LoadingView() {
  return (
    <div className="library-state" role="status">
      <Loader2 size={28} className="animate-spin-smooth" aria-hidden="true" />
      <p className="library-state-title">Carregando biblioteca…</p>
      <p className="library-state-hint">Buscando suas músicas</p>
    </div>
  );
}

export function Library() {
  const seed = useLibraryUiStore((s) => s.librarySeed);
  const openAddSong = useLibraryUiStore((s) => s.openAddSong);
  const openEditSong = useLibraryUiStore((s) => s.openEditSong);
  const online = useOnline();
  const add = useRemoteControl();
  const orgId = selectedOrgId() ?? "";
  const [state, retry] = useLibraryData(orgId, seed);
  const [search, setSearch] = useState("");
  const [groupId, setGroupId] = useState("");

  const data = state.kind === "ready" ? state.data : null;
  const listed = useMemo(
    () => (data ? filterSongs(data.songs, data.groupsBySong, search, groupId) : []),
    [data, search, groupId],
  );

  const renderSong = useCallback(
    (song: LibrarySong) => (
      <SongCard song={song} onEdit={() => openEditSong(song, data?.groupsBySong.get(song.id) ?? [])} />
    ),
    [data, openEditSong],
  );

  return (
    <section className="library">
      <ScreenHeader kicker="BIBLIOTECA" title="Suas músicas" className="library-header">
        <button type="button" className="btn-primary" {...add} onClick={openAddSong}>
          <Plus size={16} aria-hidden="true" />
          Adicionar
        </button>
      </ScreenHeader>

      <div className="library-tools">
        <label className="library-search">
          <Search size={15} aria-hidden="true" className="field-icon" />
          <input
            type="search"
            className="field"
            placeholder="Buscar por título ou artista…"
            aria-label="Buscar por título ou artista…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <SelectField
          className="library-filter"
          aria-label="Ministério"
          value={groupId}
          onChange={(e) => setGroupId(e.target.value)}
        >
          <option value="">Todos os ministérios</option>
          {data?.groups.map((g) => (
            <option key={g.id} value={g.id}>
              {g.name}
            </option>
          ))}
        </SelectField>
      </div>

      {state.kind === "loading" && <LoadingView />}
      {state.kind === "failed" && (
        <div className="library-state" role="alert">
          <p className="library-state-title">{LOAD_FAILED}</p>
          <button type="button" className="btn-secondary" onClick={retry}>
            Tentar de novo
          </button>
        </div>
      )}
      {data && listed.length === 0 && (
        <div className="library-state">
          <Music size={28} aria-hidden="true" />
          <p className="library-state-title">Nenhuma música encontrada</p>
          {online && (
            <button type="button" className="library-link" onClick={openAddSong}>
              Adicionar primeira música
            </button>
          )}
        </div>
      )}
      {data && listed.length > 0 && (
        <VirtualList
          className="library-list"
          label="Músicas"
          items={listed}
          rowHeight={LIBRARY_ROW_HEIGHT}
          getKey={(song) => song.id}
          renderItem={renderSong}
          resetKey={`${orgId}|${search}|${groupId}`}
        />
      )}
    </section>
  );
}
