// The service editor: one service's songs in their sections, where the team
// prepares the service and, on the day, plays it. Everything shown is read
// from the local cache; every change goes to the backend, then the sync, then
// a reload, so the screen always shows what the backend holds. Only the
// sections opened here and not yet given a song live on this screen alone.
import { WeekPrepLine } from "../media/WeekPrep";
import { AlertTriangle, ArrowLeft, CloudDownload, Music, Pencil, Play, Plus, Trash2 } from "lucide-react";
import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ActionMenu } from "../common";
import { isOnline, useOnline } from "../data/online";
import { OFFLINE_TOOLTIP } from "../data/offline";
import { deletePlaylistSection, removeSongFromPlaylist, renamePlaylistSection } from "../data/remote";
import { selectedOrgId } from "../data/selectedOrg";
import { useDownloadQueue } from "../media/downloadQueue";
import type { PlaylistContext } from "../library";
import { usePlayedStore } from "../player";
import { AddSongToPlaylistModal } from "./AddSongToPlaylistModal";
import { sendEditorChange } from "./editorChanges";
import { readServiceForEditor, recheckAudio, serviceReadAhead, useSongsWithoutAudio } from "./editorData";
import type { EditorData } from "./editorData";
import { playAll, playSection } from "./editorPlayback";
import { NewSectionDialog } from "./NewSectionDialog";
import { PlaylistFormModal } from "./PlaylistFormModal";
import { ministryColor } from "./palette";
import { MergeSectionsDialog } from "./MergeSectionsDialog";
import { isDraggedRow, isDraggedSection, RowGap, SectionDropLine, SectionEndGap } from "./MoveMarks";
import { formatServiceDate, formatSongCount, formatTimeRange, songNoun } from "./schedule";
import { SectionBlock } from "./SectionBlock";
import { deleteService } from "./serviceChanges";
import {
  buildSections,
  bulkDownloads,
  displayedSections,
  missingCount,
  orderedRows,
  pendingDrafts,
  playedFirst,
  sectionOwner,
  songCount,
} from "./sections";
import type { DraftSection, LoadedRow, Ministry, Section, ServiceRecord } from "./sections";
import { rowKey, SongRow } from "./SongRow";
import { useDragMoves } from "./useDragMoves";
import { sectionMoveItems, songMoveItems } from "./moveItems";
import "./serviceEditor.css";

const NO_PLAYED: readonly string[] = [];
const NO_SECTIONS: readonly Section[] = [];

interface Shown {
  service: ServiceRecord;
  sections: Section[];
  ministries: Ministry[];
}

/** Unsaved sections belong to the service they were opened on. */
interface Drafts {
  serviceId: string;
  list: DraftSection[];
}

/** "Adicionar seção", in the header and under the last section. */
function AddSectionButton({ className, online, onClick }: { className: string; online: boolean; onClick: () => void }) {
  return (
    <button type="button" className={className} disabled={!online} title={online ? undefined : OFFLINE_TOOLTIP} onClick={onClick}>
      <Plus size={16} aria-hidden="true" />
      Adicionar seção
    </button>
  );
}

function shownOf(data: EditorData): Shown {
  return { service: data.service, sections: buildSections(data.rows, data.ministries), ministries: data.ministries };
}

export function PlaylistDetail() {
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const online = useOnline();

  // Today's card's service may have been read already (./editorData): then
  // the first render draws it and the first load is not needed.
  // The read-ahead the screen shows, if it shows one.
  const shownAhead = useRef<EditorData | null>(null);
  const [shown, setShown] = useState<Shown | null>(() => {
    const ahead = serviceReadAhead(id, selectedOrgId());
    if (!ahead?.service) return null;
    shownAhead.current = ahead;
    return shownOf(ahead);
  });
  const [drafts, setDrafts] = useState<Drafts>({ serviceId: id, list: [] });
  const [newSectionOpen, setNewSectionOpen] = useState(false);
  const [addSongTo, setAddSongTo] = useState<Section | null>(null);
  const [formOpen, setFormOpen] = useState(false);

  // Loads overlap (a change's reload, the add-song dialog's, a switch to
  // another service from the side bar): each takes a number, and only the
  // newest may write the screen or leave it.
  const generation = useRef(0);
  // The service the screen is on now, for work that ends after a switch.
  const currentId = useRef(id);
  currentId.current = id;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const n = ++generation.current;
    try {
      const data = await readServiceForEditor(id, selectedOrgId());
      if (n !== generation.current) return;
      if (!data) {
        navigate("/services", { replace: true });
        return;
      }
      setShown(shownOf(data));
      setDrafts((prev) => (prev.serviceId === id ? { serviceId: id, list: pendingDrafts(prev.list, data.entries) } : prev));
      recheckAudio();
    } catch (err) {
      console.error("[PlaylistDetail] load falhou:", err);
    }
  }, [id, navigate]);

  // Before the first paint, not after it: "Tocar tudo" waits for this read.
  useLayoutEffect(() => {
    const ahead = serviceReadAhead(id, selectedOrgId());
    if (ahead?.service) {
      if (shownAhead.current !== ahead) setShown(shownOf(ahead));
      shownAhead.current = ahead;
      recheckAudio();
    } else {
      void load();
    }
    return () => {
      // Leaving the screen or the service: nothing still on its way may write.
      generation.current++;
    };
  }, [id, load]);

  // What belongs to the service in the address; the last one's stays hidden
  // until this one has loaded.
  const data = shown && shown.service.id === id ? shown : null;
  // Switching to another service drops the unsaved sections of the last one.
  if (drafts.serviceId !== id) setDrafts({ serviceId: id, list: [] });
  const draftList = drafts.serviceId === id ? drafts.list : [];

  const playedList = usePlayedStore((s) => (data ? s.playedByPlaylist[data.service.id] : undefined)) ?? NO_PLAYED;
  const played = useMemo(() => new Set(playedList), [playedList]);

  const sections = useMemo(() => (data ? displayedSections(data.sections, draftList) : []), [data, draftList]);
  const ordered = useMemo(() => orderedRows(sections, played), [sections, played]);
  const songs = useMemo(() => ordered.map((r) => r.song), [ordered]);
  const count = songCount(sections);

  const orderedIds = useMemo(() => ordered.map((r) => r.song_id), [ordered]);
  const missing = useSongsWithoutAudio(orderedIds);
  const queue = useDownloadQueue((s) => s.byId);
  const missingNow = missingCount(missing, queue);

  const colors = useMemo(() => new Map((data?.ministries ?? []).map((m) => [m.id, ministryColor(m.color_index)])), [data]);

  const unsavedIds = useMemo(() => new Set(draftList.map((d) => d.sectionId)), [draftList]);
  const drag = useDragMoves({ serviceId: data?.service.id ?? null, sections: data?.sections ?? NO_SECTIONS, unsavedIds, reload: load });
  const { source, target } = drag;

  if (!data) return null;
  const { service } = data;

  const reload = load;

  const removeRow = (row: LoadedRow) =>
    void sendEditorChange(
      "remove_song_from_playlist",
      () => removeSongFromPlaylist(row.playlist_id, row.section_id, row.song_id),
      reload,
    );

  const renameSection = (section: Section, label: string) => {
    if (section.isDraft) {
      // Nothing of it is on the backend yet: its first song carries the name.
      setDrafts((prev) =>
        prev.serviceId === id
          ? { serviceId: id, list: prev.list.map((d) => (d.sectionId === section.sectionId ? { ...d, label } : d)) }
          : prev,
      );
      return;
    }
    void sendEditorChange(
      "rename_playlist_section",
      () => renamePlaylistSection(service.id, section.sectionId, label),
      reload,
    );
  };

  const removeSection = (section: Section) => {
    if (section.isDraft) {
      setDrafts((prev) =>
        prev.serviceId === id ? { serviceId: id, list: prev.list.filter((d) => d.sectionId !== section.sectionId) } : prev,
      );
      return;
    }
    void sendEditorChange("delete_playlist_section", () => deletePlaylistSection(service.id, section.sectionId), reload);
  };

  const addDraft = (draft: DraftSection) =>
    setDrafts((prev) => ({ serviceId: id, list: prev.serviceId === id ? [...prev.list, draft] : [draft] }));

  const downloadMissing = () => {
    const { enqueue, byId } = useDownloadQueue.getState();
    for (const { songId, youtubeUrl } of bulkDownloads(ordered, missing, byId)) enqueue(songId, youtubeUrl);
  };

  const removeService = async () => {
    if (!isOnline()) return;
    const answer = await deleteService(service.id, "PlaylistDetail");
    if (answer.kind === "refused") {
      // Only the console hears of it; the screen stays as it was.
      console.error("[PlaylistDetail] excluir culto falhou:", answer.message);
      return;
    }
    // The service is gone: no load still on its way may show it again, and
    // the editor leaves whatever the sync did (unless the user already left).
    generation.current++;
    if (mounted.current && currentId.current === service.id) navigate("/services", { replace: true });
  };

  const contextFor = (row: LoadedRow): PlaylistContext => {
    const position = ordered.findIndex((r) => r.section_id === row.section_id && r.song_id === row.song_id);
    const isPlayed = played.has(row.song_id);
    return {
      playlist: service,
      songs,
      position,
      number: position + 1,
      played: isPlayed,
      onTogglePlayed: () => {
        const store = usePlayedStore.getState();
        if (isPlayed) store.unmarkPlayed(service.id, row.song_id);
        else store.markPlayed(service.id, row.song_id);
      },
      onRemove: () => removeRow(row),
      moveItems: songMoveItems(drag, row, data.sections, played),
    };
  };

  const offlineTitle = online ? undefined : OFFLINE_TOOLTIP;

  return (
    <div className="service-editor">
      <header className="service-header">
        <button type="button" className="service-back" onClick={() => navigate("/services")}>
          <ArrowLeft size={16} aria-hidden="true" />
          Voltar
        </button>
        <div className="service-header-main">
          <div className="service-tile" aria-hidden="true">
            <Music size={48} />
          </div>
          <div className="service-header-text">
            <p className="text-caps service-kicker">CULTO</p>
            <h1 className="service-name" title={service.name}>
              {service.name}
            </h1>
            <p className="service-when">
              {formatServiceDate(service.scheduled_at)} · {formatTimeRange(service.scheduled_at, service.scheduled_end)} ·{" "}
              {formatSongCount(count)}
            </p>
            <div className="service-actions">
              {count > 0 && (
                <button type="button" className="service-play-all" onClick={() => void playAll(service, sections)}>
                  <Play size={16} aria-hidden="true" />
                  Tocar tudo
                </button>
              )}
              <AddSectionButton className="service-add-section" online={online} onClick={() => setNewSectionOpen(true)} />
              <ActionMenu
                items={[
                  {
                    key: "edit",
                    label: "Editar culto",
                    icon: <Pencil size={14} aria-hidden="true" />,
                    onSelect: () => setFormOpen(true),
                  },
                  {
                    key: "delete",
                    label: "Excluir culto",
                    icon: <Trash2 size={14} aria-hidden="true" />,
                    onSelect: removeService,
                    destructive: { question: "Excluir este culto e todas suas seções?", confirmLabel: "Excluir" },
                  },
                ]}
              />
            </div>
          </div>
        </div>
      </header>

      <WeekPrepLine />
      {missingNow > 0 && (
        <div className="missing-banner" role="status">
          <AlertTriangle size={20} aria-hidden="true" className="missing-banner-icon" />
          <div className="missing-banner-text">
            <p className="missing-banner-title">
              {missingNow === 1 ? "1 música precisa ser baixada" : `${missingNow} músicas precisam ser baixadas`}
            </p>
            <p className="missing-banner-line">Sem o áudio local elas não podem tocar no culto</p>
          </div>
          <button
            type="button"
            className="missing-banner-button"
            disabled={!online}
            title={offlineTitle}
            onClick={downloadMissing}
          >
            <CloudDownload size={16} aria-hidden="true" />
            {"Baixar " + (missingNow === 1 ? songNoun(1) : "todas")}
          </button>
        </div>
      )}

      <div className="service-sections" ref={drag.listRef}>
        {sections.map((section, index) => (
          <Fragment key={section.sectionId}>
            <SectionDropLine target={target} beforeSectionId={section.sectionId} />
            <SectionBlock
              section={section}
              place={index + 1}
              color={section.type === "group" && section.groupId ? colors.get(section.groupId) : null}
              onPlay={() => void playSection(service, section)}
              onRename={(label) => renameSection(section, label)}
              onRemove={() => removeSection(section)}
              onAddSong={() => setAddSongTo(section)}
              onGripDown={(e) => drag.startSectionDrag(e, section.sectionId)}
              dragged={isDraggedSection(source, section.sectionId)}
              moveItems={sectionMoveItems(drag, section)}
            >
              {playedFirst(section.songs, played).map((row) => (
                <SongRow
                  key={rowKey(row)}
                  row={row}
                  context={contextFor(row)}
                  onGripDown={(e) => drag.startSongDrag(e, row.section_id, row.song_id)}
                  dragged={isDraggedRow(source, row.section_id, row.song_id)}
                  before={<RowGap target={target} sectionId={row.section_id} songId={row.song_id} />}
                />
              ))}
              <SectionEndGap source={source} target={target} sectionId={section.sectionId} hasSongs={section.songs.length > 0} />
            </SectionBlock>
          </Fragment>
        ))}
        <SectionDropLine target={target} beforeSectionId={null} />
      </div>

      <AddSectionButton className="service-add-section-wide" online={online} onClick={() => setNewSectionOpen(true)} />

      {newSectionOpen && <NewSectionDialog onCreate={addDraft} onClose={() => setNewSectionOpen(false)} />}
      {addSongTo && (
        <AddSongToPlaylistModal
          playlistId={service.id}
          sectionId={addSongTo.sectionId}
          groupId={addSongTo.groupId}
          owner={sectionOwner(addSongTo)}
          onAdded={() => void reload()}
          onClose={() => setAddSongTo(null)}
        />
      )}
      <MergeSectionsDialog drag={drag} />
      <PlaylistFormModal
        open={formOpen}
        playlist={service}
        onClose={() => setFormOpen(false)}
        onSaved={() => {
          setFormOpen(false);
          void reload();
        }}
      />
    </div>
  );
}
