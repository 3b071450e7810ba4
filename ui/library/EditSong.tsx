import { useEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import { Check, Loader2, Music, Plus, Save } from "lucide-react";
import { SONG_DIALOG_EXIT_MS, SongDialogFrame } from "../common";
import { getDb } from "../data/db";
import { busyLabel, offlineMessage, useRemoteControl } from "../data/offline";
import { logOutcome, outcomeOf } from "../data/outcomes";
import { updateSong } from "../data/remote";
import type { SongType } from "../data/remote";
import { SELECT_GROUP_NAMES_BY_ORG } from "../data/statements";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { syncAfterChange } from "./songActions";
import { SONG_TYPES, songTypeOf } from "../common/songTypes";
import type { LibrarySong, MinistryName } from "../data/librarySong";
import "./editSong.css";

export const EMPTY_TITLE = "O título não pode estar vazio.";

/** Keyboard drawing of the instrumental chip. */
function KeyboardIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="2" y="5" width="20" height="14" rx="2" />
      <path d="M7 5v8M12 5v8M17 5v8M7 13v6M12 13v6M17 13v6" />
    </svg>
  );
}

function TypeChoice({ value, onChange }: { value: SongType; onChange: (v: SongType) => void }) {
  return (
    <div className="edit-song-chips" role="radiogroup" aria-label="Tipo">
      {SONG_TYPES.map((t) => {
        const chosen = t.value === value;
        const Icon = t.icon;
        return (
          <button
            key={t.value}
            type="button"
            role="radio"
            aria-checked={chosen}
            className={`edit-song-chip${chosen ? " chosen" : ""}`}
            style={chosen ? { color: t.selected.text, background: t.selected.background, borderColor: t.selected.border } : undefined}
            onClick={() => onChange(t.value)}
          >
            {t.value === "instrumental" ? <KeyboardIcon /> : <Icon size={14} aria-hidden="true" />}
            {t.label}
          </button>
        );
      })}
    </div>
  );
}

/** The ministries of the song's organisation, read when the editor opens for a song. */
function useMinistries(song: LibrarySong | null): MinistryName[] {
  const [ministries, setMinistries] = useState<MinistryName[]>([]);
  useEffect(() => {
    if (!song) return;
    let current = true;
    void (async () => {
      try {
        const db = await getDb();
        const rows = await db.select<MinistryName>(SELECT_GROUP_NAMES_BY_ORG, [song.org_id]);
        if (current) setMinistries(rows);
      } catch (err) {
        console.error("[EditSong] leitura dos ministérios falhou:", err);
        if (current) setMinistries([]);
      }
    })();
    return () => {
      current = false;
    };
  }, [song]);
  return ministries;
}

/** The song editor, mounted once by the frame; it shows itself while a song is set to be edited. */
export function EditSong() {
  const song = useLibraryUiStore((s) => s.songToEdit);
  const initialGroups = useLibraryUiStore((s) => s.songToEditGroups);
  const ministries = useMinistries(song);
  const [closing, setClosing] = useState(false);
  const [title, setTitle] = useState("");
  const [artist, setArtist] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [songType, setSongType] = useState<SongType>("normal");
  const [message, setMessage] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const save = useRemoteControl(saving);

  useEffect(() => {
    if (!song) return;
    clearTimeout(closeTimer.current);
    setClosing(false);
    setTitle(song.title);
    setArtist(song.artist ?? "");
    setChosen([...initialGroups]);
    setSongType(songTypeOf(song.song_type).value);
    setMessage(null);
    // Only a new song refills the form.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [song]);

  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const finishClosing = () => {
    setClosing(true);
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => useLibraryUiStore.getState().closeEditSong(), SONG_DIALOG_EXIT_MS);
  };

  const requestClose = () => {
    if (savingNow.current || closing) return;
    finishClosing();
  };

  useEffect(() => {
    if (!song || closing) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") requestClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  const onSave = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!song || savingNow.current) return;
    const offline = offlineMessage("save");
    if (offline) {
      setMessage(offline);
      return;
    }
    if (title.trim() === "") {
      setMessage(EMPTY_TITLE);
      return;
    }
    savingNow.current = true;
    setSaving(true);
    setMessage(null);
    const outcome = outcomeOf("update_song", await updateSong(song, { title, artist, songType, groupIds: chosen }));
    logOutcome(outcome);
    if (!outcome.succeeded) {
      setMessage(outcome.message);
      savingNow.current = false;
      setSaving(false);
      return;
    }
    // The change stands on the backend whatever the sync answers.
    await syncAfterChange("EditSong");
    useLibraryUiStore.getState().bumpLibrary();
    savingNow.current = false;
    setSaving(false);
    finishClosing();
  };

  if (!song) return null;
  const toggle = (id: string) => setChosen((now) => (now.includes(id) ? now.filter((g) => g !== id) : [...now, id]));

  return (
    <SongDialogFrame
      open={!closing}
      onClose={requestClose}
      closeDisabled={saving}
      title={
        <span className="edit-song-title">
          Editar música
          <span className="edit-song-subtitle">Alterações salvas na biblioteca</span>
        </span>
      }
    >
      <form className="edit-song" onSubmit={(e) => void onSave(e)}>
        <div className="edit-song-thumb">
          <span className="edit-song-thumb-empty">
            <Music size={28} aria-hidden="true" />
          </span>
          {song.thumbnail_url && (
            <img src={song.thumbnail_url} alt="" draggable={false} onError={(e) => (e.currentTarget.style.display = "none")} />
          )}
        </div>
        <label className="edit-song-field">
          <span>Título</span>
          <input className="field" autoFocus value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="edit-song-field">
          <span>Artista</span>
          <input className="field" value={artist} onChange={(e) => setArtist(e.target.value)} />
        </label>
        {ministries.length > 0 && (
          <div className="edit-song-field">
            <span>Ministérios</span>
            <div className="edit-song-chips">
              {ministries.map((m) => {
                const on = chosen.includes(m.id);
                return (
                  <button
                    key={m.id}
                    type="button"
                    aria-pressed={on}
                    className={`edit-song-chip${on ? " chosen ministry" : ""}`}
                    onClick={() => toggle(m.id)}
                  >
                    {on ? <Check size={13} aria-hidden="true" /> : <Plus size={13} aria-hidden="true" />}
                    {m.name}
                  </button>
                );
              })}
            </div>
          </div>
        )}
        <div className="edit-song-field">
          <span>Tipo</span>
          <TypeChoice value={songType} onChange={setSongType} />
        </div>
        {message && (
          <p className="edit-song-message" role="alert">
            {message}
          </p>
        )}
        <button type="submit" className="btn-primary edit-song-save" {...save}>
          {saving ? <Loader2 size={15} className="animate-spin-smooth" aria-hidden="true" /> : <Save size={15} aria-hidden="true" />}
          {busyLabel(saving, "Salvar", "save")}
        </button>
      </form>
    </SongDialogFrame>
  );
}
