import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { ChevronRight, LayoutGrid, Plus } from "lucide-react";
import { ScreenHeader } from "../common";
import { useBusy, useRemoteControl } from "../data/offline";
import { useSelectedOrgId } from "../data/selectedOrg";
import { formatSongCount } from "../services/schedule";
import { MinistryFormDialog } from "./MinistryFormDialog";
import { MinistryTile } from "./MinistryTile";
import { ReadFailed } from "./ReadFailed";
import { createMinistry, readMinistries, songCountOf } from "./ministryData";
import type { MinistryList } from "./ministryData";
import { MINISTRY_TEXTS as T } from "./texts";
import "./ministries.css";

/** The ministries of the organisation, in name order, and the creation dialog. */
export function Groups() {
  const orgId = useSelectedOrgId();
  // Null until the first read answers, so an unread cache is not shown as
  // "no ministries yet".
  const [list, setList] = useState<MinistryList | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const generation = useRef(0);

  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [colorIndex, setColorIndex] = useState(0);
  const [message, setMessage] = useState<string | null>(null);
  const creating = useBusy();
  const newButton = useRemoteControl();

  const load = useCallback(async () => {
    const mine = ++generation.current;
    const read = await readMinistries(orgId ?? "");
    if (mine !== generation.current) return;
    // A failed read keeps what the screen had and offers to read again.
    setReadFailed(!read.ok);
    if (read.ok) setList(read.value);
  }, [orgId]);

  useEffect(() => {
    void load();
  }, [load]);

  const openDialog = () => setOpen(true);
  const closeDialog = () => {
    setOpen(false);
    setName("");
    setMessage(null);
  };

  const handleCreate = () => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    void creating.run(async () => {
      setMessage(null);
      const change = await createMinistry(trimmed, colorIndex, orgId);
      if (change.kind === "refused") {
        setMessage(change.message);
        return;
      }
      await load();
      setName("");
      setColorIndex(0);
      setOpen(false);
    });
  };

  return (
    <section className="ministries-page">
      <ScreenHeader title={T.heading} subtitle={T.subtitle} className="ministries-header">
        <button type="button" className="btn-primary" {...newButton} onClick={openDialog}>
          <Plus size={16} aria-hidden="true" />
          {T.newButton}
        </button>
      </ScreenHeader>

      {readFailed && <ReadFailed text={T.readFailed} onRetry={() => void load()} />}

      {list && list.ministries.length === 0 && (
        <div className="ministries-empty">
          <LayoutGrid size={36} aria-hidden="true" />
          <p>{T.empty}</p>
          <button type="button" className="ministries-link" onClick={openDialog}>
            {T.createFirst}
          </button>
        </div>
      )}

      {list && list.ministries.length > 0 && (
        <ul className="ministries-grid">
          {list.ministries.map((m) => (
            <li key={m.id}>
              <Link className="ministry-card" to={`/ministries/${m.id}`}>
                <MinistryTile colorIndex={m.color_index} size={40} />
                <span className="ministry-card-text">
                  <span className="ministry-card-name">{m.name}</span>
                  <span className="ministry-card-count">{formatSongCount(songCountOf(list.counts, m.id))}</span>
                </span>
                <ChevronRight size={18} className="ministry-card-chevron" aria-hidden="true" />
              </Link>
            </li>
          ))}
        </ul>
      )}

      {open && (
        <MinistryFormDialog
          mode="create"
          state={{ name, colorIndex, busy: creating.busy, message }}
          onName={setName}
          onColor={setColorIndex}
          onConfirm={handleCreate}
          onCancel={closeDialog}
        />
      )}
    </section>
  );
}
