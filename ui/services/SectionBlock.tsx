// One section of a service in the editor: a header that stays pinned while
// the section is in view (grip, name or the rename field, song count, play,
// menu), the section's song rows, and the button that adds a song to it.
import { GripVertical, Pencil, Play, Plus, Trash2 } from "lucide-react";
import { useRef, useState } from "react";
import type { MouseEvent, ReactNode } from "react";
import { ActionMenu } from "../common";
import type { ActionMenuItem } from "../common";
import type { PaletteEntry } from "./palette";
import { blockMarks } from "./MoveMarks";
import { formatSongCount } from "./schedule";
import type { Section } from "./sections";

export interface SectionBlockProps {
  section: Section;
  /** Its place in the service, from 1: two free-named sections may share a name. */
  place?: number;
  /** The ministry's colour, for a ministry's section. */
  color?: PaletteEntry | null;
  onPlay: () => void;
  /** Called with the trimmed new name, only when it is a different, non-empty one. */
  onRename: (label: string) => void;
  onRemove: () => void;
  onAddSong: () => void;
  /** A press on the grip; a move starts here. Unsaved sections cannot move. */
  onGripDown?: (e: MouseEvent<HTMLButtonElement>) => void;
  /** Drawn faded while it is being moved. */
  dragged?: boolean;
  /** The song rows, in display order (and anything drawn between them). */
  children?: ReactNode;
  /** The menu's entries that move the section, the keyboard's way to do what the grip does. */
  moveItems?: readonly ActionMenuItem[];
}

const CANNOT_MOVE = "Adicione uma música para mover";
const CANNOT_PLAY = "Adicione uma música primeiro";

function RenameField({ label, onDone }: { label: string; onDone: (text: string | null) => void }) {
  const [text, setText] = useState(label);
  // Escape leaves the field too; its blur must not rename.
  const cancelled = useRef(false);
  return (
    <input
      className="section-rename field"
      aria-label="Nome da seção"
      value={text}
      autoFocus
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          cancelled.current = true;
          e.currentTarget.blur();
        }
      }}
      onBlur={() => onDone(cancelled.current ? null : text)}
    />
  );
}

export function SectionBlock({
  section,
  place,
  color,
  onPlay,
  onRename,
  onRemove,
  onAddSong,
  onGripDown,
  dragged = false,
  children,
  moveItems = [],
}: SectionBlockProps) {
  const [renaming, setRenaming] = useState(false);
  const count = section.songs.length;

  const finishRename = (text: string | null) => {
    setRenaming(false);
    if (text === null) return;
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed !== section.label) onRename(trimmed);
  };

  const items: ActionMenuItem[] = [...moveItems];
  if (section.type === "avulso") {
    items.push({ key: "rename", label: "Renomear", icon: <Pencil size={14} aria-hidden="true" />, onSelect: () => setRenaming(true) });
  }
  items.push({
    key: "remove",
    label: "Remover seção",
    icon: <Trash2 size={14} aria-hidden="true" />,
    // The menu closes at once; the deletion runs after.
    onSelect: () => void onRemove(),
    destructive: { question: "Remover esta seção e suas músicas?", confirmLabel: "Remover" },
  });

  return (
    <section
      className={`section-block${dragged ? " dragged" : ""}${section.isDraft ? " draft" : ""}`}
      data-section-id={section.sectionId}
      {...blockMarks(section.sectionId)}
      data-section-type={section.type}
      aria-label={place === undefined ? section.label : `Seção ${place}: ${section.label}`}
    >
      <header className="section-header">
        <button
          type="button"
          className="section-grip"
          aria-label="Mover seção"
          title={section.isDraft ? CANNOT_MOVE : "Mover seção"}
          disabled={section.isDraft}
          onMouseDown={section.isDraft ? undefined : onGripDown}
        >
          <GripVertical size={14} aria-hidden="true" />
        </button>
        {color && <span className="section-swatch" style={{ background: color.gradient }} aria-hidden="true" />}
        {renaming ? (
          <RenameField label={section.label} onDone={finishRename} />
        ) : (
          <h2 className="section-label">{section.label}</h2>
        )}
        <span className="section-count tabular">
          {formatSongCount(count)}
          {section.isDraft ? " · vazia" : ""}
        </span>
        <span className="section-header-gap" />
        <button
          type="button"
          className="section-play"
          disabled={count === 0}
          title={count === 0 ? CANNOT_PLAY : "Tocar a partir desta seção"}
          onClick={onPlay}
        >
          <Play size={12} aria-hidden="true" />
          Tocar
        </button>
        <ActionMenu items={items} placement="section" iconSize={14} />
      </header>
      <div className="section-rows">{children}</div>
      <button type="button" className="section-add-song" onClick={onAddSong}>
        <Plus size={14} aria-hidden="true" />
        Adicionar música
      </button>
    </section>
  );
}
