// The keyboard's way to move songs and sections: entries of the row's and
// the section's menus that do what a drag and drop would (the same call,
// sync and reload), one step up or down, or into another section.
import { ArrowDown, ArrowUp, FolderInput } from "lucide-react";
import type { ActionMenuItem } from "../common";
import type { DragMoves } from "./useDragMoves";
import type { Section } from "./sections";

export const MOVE_UP = "Mover para cima";
export const MOVE_DOWN = "Mover para baixo";
export const MOVE_TO_SECTION = "Mover para a seção…";
const BUSY = "Aguarde…";
const ALREADY_THERE = "Essa música já está nesta seção.";
const CANNOT_MOVE = "Adicione uma música para mover";

type Moves = Pick<DragMoves, "moving" | "songStep" | "sectionStep" | "keyboardMove">;

function stepItem(key: string, label: string, up: boolean, act: (() => void) | null, moving: boolean, title?: string): ActionMenuItem {
  return {
    key,
    label,
    icon: up ? <ArrowUp size={15} aria-hidden="true" /> : <ArrowDown size={15} aria-hidden="true" />,
    needsNetwork: true,
    disabled: act === null || moving,
    title: moving ? BUSY : title,
    onSelect: () => act?.(),
  };
}

/**
 * The move entries of a song row: up and down within its section, and into
 * another saved section (at its end). A played row keeps its place, as it
 * has no grip to drag.
 */
export function songMoveItems(
  moves: Moves,
  row: { section_id: string; song_id: string },
  saved: readonly Section[],
  played: ReadonlySet<string>,
): ActionMenuItem[] {
  if (played.has(row.song_id)) return [];
  const source = { kind: "song", sectionId: row.section_id, songId: row.song_id } as const;
  const step = (dir: -1 | 1) => {
    const target = moves.songStep(row.section_id, row.song_id, dir, played);
    return target ? () => void moves.keyboardMove(source, target) : null;
  };
  const others = saved.filter((s) => s.sectionId !== row.section_id);
  return [
    stepItem("move-up", MOVE_UP, true, step(-1), moves.moving),
    stepItem("move-down", MOVE_DOWN, false, step(1), moves.moving),
    {
      key: "move-to",
      label: MOVE_TO_SECTION,
      icon: <FolderInput size={15} aria-hidden="true" />,
      needsNetwork: true,
      disabled: others.length === 0 || moves.moving,
      title: moves.moving ? BUSY : undefined,
      onSelect: () => {},
      choices: {
        title: "Mover para a seção",
        items: others.map((s) => {
          const there = s.songs.some((r) => r.song_id === row.song_id);
          return {
            key: `to:${s.sectionId}`,
            label: s.label,
            needsNetwork: true,
            disabled: there,
            title: there ? ALREADY_THERE : undefined,
            onSelect: () => void moves.keyboardMove(source, { kind: "song", sectionId: s.sectionId, beforeSongId: null }),
          };
        }),
      },
    },
  ];
}

/** The move entries of a section's menu: one place up or down among the saved sections. */
export function sectionMoveItems(moves: Moves, section: Section): ActionMenuItem[] {
  const source = { kind: "section", sectionId: section.sectionId } as const;
  const step = (dir: -1 | 1) => {
    if (section.isDraft) return null;
    const target = moves.sectionStep(section.sectionId, dir);
    return target ? () => void moves.keyboardMove(source, target) : null;
  };
  const title = section.isDraft ? CANNOT_MOVE : undefined;
  return [
    stepItem("move-up", MOVE_UP, true, step(-1), moves.moving, title),
    stepItem("move-down", MOVE_DOWN, false, step(1), moves.moving, title),
  ];
}
