import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { AlertTriangle, ChevronLeft, Loader2, Music, Pencil, Trash2 } from "lucide-react";
import { DialogFrame } from "../common";
import { busyLabel, useBusy, useRemoteControl } from "../data/offline";
import { useSelectedOrgId } from "../data/selectedOrg";
import { SongCard, useLibraryUiStore } from "../library";
import { formatSongCount } from "../services/schedule";
import { MINISTRY_DIALOG_WIDTH, MinistryFormDialog } from "./MinistryFormDialog";
import { MinistryTile } from "./MinistryTile";
import { ReadFailed } from "./ReadFailed";
import { readMinistryDetail, removeMinistry, saveMinistry } from "./ministryData";
import type { MinistryDetail } from "./ministryData";
import { MINISTRY_TEXTS as T } from "./texts";
import "./ministries.css";

/** One ministry: its songs, and the dialogs that rename, recolour or delete it. */
export function GroupDetail() {
  const { id = "" } = useParams();
  const orgId = useSelectedOrgId();
  const navigate = useNavigate();
  const librarySeed = useLibraryUiStore((s) => s.librarySeed);
  const bumpLibrary = useLibraryUiStore((s) => s.bumpLibrary);
  const openEditSong = useLibraryUiStore((s) => s.openEditSong);

  // What was read, and for which route id: a reload keeps the list on screen
  // (no spinner over it each time a song is edited); another id starts over.
  const [shown, setShown] = useState<{ id: string; detail: MinistryDetail } | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const generation = useRef(0);

  const [editOpen, setEditOpen] = useState(false);
  const [name, setName] = useState("");
  const [colorIndex, setColorIndex] = useState(0);
  const [editMessage, setEditMessage] = useState<string | null>(null);
  const saving = useBusy();

  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleteMessage, setDeleteMessage] = useState<string | null>(null);
  const deleting = useBusy();

  const remote = useRemoteControl();
  const deleteButton = useRemoteControl(deleting.busy);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setReadFailed(false);
    const read = await readMinistryDetail(id, orgId ?? "");
    if (mine !== generation.current) return;
    if (read.ok) setShown({ id, detail: read.value });
    else setReadFailed(true);
  }, [id, orgId]);

  useEffect(() => {
    void load();
  }, [load, librarySeed]);

  const detail = shown?.id === id ? shown.detail : null;
  const ministry = detail?.ministry ?? null;

  if (!detail) {
    if (readFailed) {
      return (
        <section className="ministries-page">
          <ReadFailed text={T.readDetailFailed} onRetry={() => void load()} />
        </section>
      );
    }
    return (
      <section className="ministries-page ministry-loading" aria-busy="true">
        <Loader2 size={28} className="animate-spin-smooth" aria-label="Carregando" />
      </section>
    );
  }

  if (!ministry) {
    return (
      <section className="ministries-page ministry-not-found">
        <p>{T.notFound}</p>
        <Link className="ministries-link" to="/ministries">
          {T.back}
        </Link>
      </section>
    );
  }

  const count = detail.songs.length;

  const openEdit = () => {
    setName(ministry.name);
    setColorIndex(ministry.color_index ?? 0);
    setEditMessage(null);
    setEditOpen(true);
  };

  const handleSave = () => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    void saving.run(async () => {
      setEditMessage(null);
      const change = await saveMinistry(ministry, trimmed, colorIndex);
      if (change.kind === "refused") {
        setEditMessage(change.message);
        return;
      }
      await load();
      setEditOpen(false);
    });
  };

  const closeDelete = () => {
    if (deleting.busy) return;
    setDeleteOpen(false);
    setDeleteMessage(null);
  };

  const handleDelete = () => {
    void deleting.run(async () => {
      setDeleteMessage(null);
      const change = await removeMinistry(ministry);
      if (change.kind === "refused") {
        setDeleteMessage(change.message);
        return;
      }
      bumpLibrary();
      navigate("/ministries", { replace: true });
    });
  };

  return (
    <section className="ministries-page">
      <Link className="ministry-back" to="/ministries">
        <ChevronLeft size={16} aria-hidden="true" />
        {T.backToList}
      </Link>

      <header className="ministry-header">
        <MinistryTile colorIndex={ministry.color_index} size={52} />
        <div className="ministry-header-text">
          <h1 className="screen-title screen-title-strong">{ministry.name}</h1>
          <p className="screen-subtitle">{formatSongCount(count)}</p>
        </div>
        <div className="ministry-header-actions">
          <button type="button" className="btn-secondary" {...remote} onClick={openEdit}>
            <Pencil size={15} aria-hidden="true" />
            {T.edit}
          </button>
          <button
            type="button"
            className="btn-secondary ministry-danger"
            {...remote}
            onClick={() => {
              setDeleteMessage(null);
              setDeleteOpen(true);
            }}
          >
            <Trash2 size={15} aria-hidden="true" />
            {T.remove}
          </button>
        </div>
      </header>

      {readFailed && <ReadFailed text={T.readDetailFailed} onRetry={() => void load()} />}

      <p className="ministry-list-count text-caps">{formatSongCount(count).toUpperCase()}</p>
      {count === 0 ? (
        <div className="ministries-empty">
          <Music size={32} aria-hidden="true" />
          <p>{T.emptySongs}</p>
        </div>
      ) : (
        <ul className="ministry-songs">
          {detail.songs.map((song) => (
            <li key={song.id}>
              <SongCard song={song} onEdit={() => openEditSong(song, detail.ministriesOfSong.get(song.id) ?? [])} />
            </li>
          ))}
        </ul>
      )}

      {editOpen && (
        <MinistryFormDialog
          mode="edit"
          state={{ name, colorIndex, busy: saving.busy, message: editMessage }}
          onName={setName}
          onColor={setColorIndex}
          onConfirm={handleSave}
          onCancel={() => {
            setEditOpen(false);
            setEditMessage(null);
          }}
        />
      )}

      {deleteOpen && (
        <DialogFrame title={T.deleteHeading} onClose={closeDelete} width={MINISTRY_DIALOG_WIDTH}>
          <div className="ministry-form">
            <p className="ministry-warning">
              <AlertTriangle size={16} aria-hidden="true" />
              {T.deleteWarning}
            </p>
            <p className="ministry-delete-text">
              {T.deleteBefore}
              <strong>{ministry.name}</strong>
              {T.deleteAfter}
            </p>
            {deleteMessage && (
              <p className="ministry-message" role="alert">
                {deleteMessage}
              </p>
            )}
            <div className="ministry-dialog-buttons">
              <button type="button" className="btn-secondary" disabled={deleting.busy} onClick={closeDelete}>
                {T.cancel}
              </button>
              <button type="button" className="btn-primary ministry-confirm-danger" {...deleteButton} onClick={handleDelete}>
                {deleting.busy && <Loader2 size={14} className="animate-spin-smooth" aria-hidden="true" />}
                {busyLabel(deleting.busy, T.remove, "delete")}
              </button>
            </div>
          </div>
        </DialogFrame>
      )}
    </section>
  );
}
