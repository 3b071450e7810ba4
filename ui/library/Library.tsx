import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Loader2, Music, Plus, Search } from "lucide-react";
import { ScreenHeader, SelectField } from "../common";
import { useRemoteControl } from "../data/offline";
import { useOnline } from "../data/online";
import { selectedOrgId } from "../data/selectedOrg";
import { loadAudioFolder } from "../media/audioFolder";
import { currentStamp, keptLibrary, libraryAtOnce, loadFirstScreen, loadLibrary, useLibraryStamp } from "./libraryData";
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

// The longest wait for the frames that draw the first screen before the
// whole library is read anyway (a hidden window draws no frames).
const FRAME_WAIT_MS = 500;

/**
 * Runs `then` once the frame after the next has begun, or after
 * FRAME_WAIT_MS: the state set just before is drawn by then, even when its
 * render came only after the next frame's start.
 */
function afterDrawn(then: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    then();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, FRAME_WAIT_MS);
}

/**
 * The library as the cache holds it. A visit shows the library kept from the
 * last read at once, and reads again only when the cache may have changed
 * since (a sync, the library counter). A reload keeps the list it has on
 * screen until the new one is read (the scroll position with it); only the
 * first read of an organisation shows the loading view, and only until its
 * first screen of songs is read: the whole library is read once that is
 * drawn, and replaces it.
 */
function useLibraryData(orgId: string): [LoadState, () => void] {
  const stamp = useLibraryStamp();
  const [state, setState] = useState<LoadState>(() => {
    const data = libraryAtOnce(orgId);
    return data ? { kind: "ready", data } : { kind: "loading" };
  });
  const [attempt, setAttempt] = useState(0);
  // The organisation and library on screen, null while none is.
  const shown = useRef<{ orgId: string; data: LibraryData } | null>(state.kind === "ready" ? { orgId, data: state.data } : null);

  // Before the frame is drawn: the reads run while it is.
  useLayoutEffect(() => {
    const kept = keptLibrary(orgId);
    if (kept && kept.stamp === stamp) {
      shown.current = { orgId, data: kept.data };
      setState((now) => (now.kind === "ready" && now.data === kept.data ? now : { kind: "ready", data: kept.data }));
      return;
    }
    let current = true;
    // The cards need the audio folder's listing; asked now, it runs beside
    // the cache reads instead of after the first cards are drawn.
    void loadAudioFolder();
    const show = (data: LibraryData): boolean => {
      if (!current) return false;
      shown.current = { orgId, data };
      setState({ kind: "ready", data });
      return true;
    };
    const failed = (err: unknown) => {
      if (!current) return;
      console.error("[Library] leitura da biblioteca falhou:", err);
      shown.current = null;
      setState({ kind: "failed" });
    };
    const whole = (onScreen: LibraryData) => {
      loadLibrary(orgId, onScreen.index).then(({ data }) => void show(data), failed);
    };
    // Its answer is large: read while the first screen is drawn, it would
    // hold that frame back. Read even when the member has left the screen
    // meanwhile, for the next visit, unless the cache may have changed since
    // (a newer read is then under way, or due); the read of a visit before
    // may have kept the library meanwhile.
    const wholeAfterDrawn = (first: LibraryData) =>
      afterDrawn(() => {
        if (currentStamp() !== stamp) return;
        const done = keptLibrary(orgId);
        if (done?.stamp === stamp) show(done.data);
        else whole(first);
      });
    const onScreen = shown.current?.orgId === orgId ? shown.current.data : null;
    if (onScreen) {
      if (onScreen.complete) whole(onScreen);
      else wholeAfterDrawn(onScreen);
    } else {
      setState((now) => (now.kind === "loading" ? now : { kind: "loading" }));
      loadFirstScreen(orgId).then((first) => {
        if (show(first) && !first.complete) wholeAfterDrawn(first);
      }, failed);
    }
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

  const read = state.kind === "ready" ? state.data : null;
  // A search or a ministry over the first screen alone would leave out the
  // songs not read yet: they wait for the whole library.
  const filtering = search !== "" || groupId !== "";
  const data = read && (read.complete || !filtering) ? read : null;
  const listed = useMemo(() => (data ? filterSongs(data.index, search, groupId) : []), [data, search, groupId]);

  const ministryOptions = useMemo(
    () =>
      read?.groups.map((g) => (
        <option key={g.id} value={g.id}>
          {g.name}
        </option>
      )),
    [read],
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

      {(state.kind === "loading" || (read && !data)) && <LoadingView />}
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
          // The first screen of songs stands for the whole library: its
          // scroll space is the whole list's from the start.
          rows={data.complete ? undefined : data.total}
          rowHeight={LIBRARY_ROW_HEIGHT}
          getKey={songKey}
          renderItem={renderSong}
          resetKey={`${orgId}|${search}|${groupId}`}
        />
      )}
    </section>
  );
}
