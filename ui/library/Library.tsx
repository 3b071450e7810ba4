import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Loader2, Music, Plus, Search } from "lucide-react";
import { ScreenHeader, SelectField } from "../common";
import { useRemoteControl } from "../data/offline";
import { useOnline } from "../data/online";
import { selectedOrgId } from "../data/selectedOrg";
import { loadAudioFolder } from "../media/audioFolder";
import { keptLibrary, loadLibrary, useLibraryStamp } from "./libraryData";
import type { LibraryData } from "./libraryData";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { filterSongs } from "./listing";
import { SongCard } from "./SongCard";
import type { LibrarySong } from "../data/librarySong";
import { VirtualList } from "./VirtualList";
import "./library.css";

/** A standalone card (78 px) and the gap under it. */
export const LIBRARY_ROW_HEIGHT = 86;

export const LOAD_FAILED = "Não foi possível carregar a biblioteca.";

type LoadState = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; data: LibraryData };

/**
 * The library as the cache holds it. A visit shows the library kept from the
 * last read at once, and reads again only when the cache may have changed
 * since (a sync, the library counter). A reload keeps the list it has on
 * screen until the new one is read (the scroll position with it); only the
 * first read of an organisation shows the loading view.
 */
function useLibraryData(orgId: string): [LoadState, () => void] {
  const stamp = useLibraryStamp();
  const [state, setState] = useState<LoadState>(() => {
    const kept = keptLibrary(orgId);
    return kept ? { kind: "ready", data: kept.data } : { kind: "loading" };
  });
  const [attempt, setAttempt] = useState(0);
  const shownOrg = useRef<string | null>(state.kind === "ready" ? orgId : null);

  useEffect(() => {
    const kept = keptLibrary(orgId);
    if (kept && kept.stamp === stamp) {
      shownOrg.current = orgId;
      setState((now) => (now.kind === "ready" && now.data === kept.data ? now : { kind: "ready", data: kept.data }));
      return;
    }
    let current = true;
    // The cards need the audio folder's listing; asked now, it runs beside
    // the cache reads instead of after the first cards are drawn.
    void loadAudioFolder();
    if (shownOrg.current !== orgId) setState({ kind: "loading" });
    loadLibrary(orgId).then(
      ({ data }) => {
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
  }, [orgId, stamp, attempt]);

  const retry = useCallback(() => {
    setState({ kind: "loading" });
    setAttempt((n) => n + 1);
  }, []);
  return [state, retry];
}

const NO_GROUPS: readonly string[] = [];

// Made once: the same element at every render is not drawn again, and every
// keystroke of the search renders the screen.
const ADD_ICON = <Plus size={16} aria-hidden="true" />;
const SEARCH_ICON = <Search size={15} aria-hidden="true" className="field-icon" />;

/**
 * A library card, drawn again only when its song or ministries change: a
 * search that keeps a song on screen leaves its card as it is.
 */
const LibraryCard = memo(function LibraryCard({ song, groupIds }: { song: LibrarySong; groupIds: readonly string[] }) {
  const openEditSong = useLibraryUiStore((s) => s.openEditSong);
  const onEdit = useCallback(() => openEditSong(song, groupIds), [openEditSong, song, groupIds]);
  return <SongCard song={song} onEdit={onEdit} />;
});

const songKey = (song: LibrarySong) => song.id;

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
  const openAddSong = useLibraryUiStore((s) => s.openAddSong);
  const online = useOnline();
  const add = useRemoteControl();
  const orgId = selectedOrgId() ?? "";
  const [state, retry] = useLibraryData(orgId);
  const [search, setSearch] = useState("");
  const [groupId, setGroupId] = useState("");

  const data = state.kind === "ready" ? state.data : null;
  const listed = useMemo(() => (data ? filterSongs(data.index, search, groupId) : []), [data, search, groupId]);

  const ministryOptions = useMemo(
    () =>
      data?.groups.map((g) => (
        <option key={g.id} value={g.id}>
          {g.name}
        </option>
      )),
    [data],
  );

  const renderSong = useCallback(
    (song: LibrarySong) => <LibraryCard song={song} groupIds={data?.index.groupsBySong.get(song.id) ?? NO_GROUPS} />,
    [data],
  );

  return (
    <section className="library">
      <ScreenHeader kicker="BIBLIOTECA" title="Suas músicas" className="library-header">
        <button type="button" className="btn-primary" {...add} onClick={openAddSong}>
          {ADD_ICON}
          Adicionar
        </button>
      </ScreenHeader>

      <div className="library-tools">
        <label className="library-search">
          {SEARCH_ICON}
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
          {ministryOptions}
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
          getKey={songKey}
          renderItem={renderSong}
          resetKey={`${orgId}|${search}|${groupId}`}
        />
      )}
    </section>
  );
}
