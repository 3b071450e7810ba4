// Where a dragged song or section would go, and the one backend call a drop
// becomes. Pure: the editor hands in the boxes it measured and the sections
// it loaded, so every rule here is checked without a screen.

/** What a move reads of a loaded row (a `playlist_songs` row). */
export interface MoveRow {
  section_id: string;
  song_id: string;
  /** Place in the whole service, not within the section. */
  position: number;
}

/** What a move reads of a section as the editor built it. */
export interface MoveSection<R extends MoveRow = MoveRow> {
  sectionId: string;
  type: "group" | "avulso" | "others";
  label: string;
  groupId: string | null;
  songs: readonly R[];
}

export type DragSource = { kind: "song"; sectionId: string; songId: string } | { kind: "section"; sectionId: string };

/**
 * For songs: the song of `sectionId` before which the dragged one goes, or
 * null for the end of that section. For sections: the section before which
 * the dragged one goes, or null for the end.
 */
export type DropTarget =
  | { kind: "song"; sectionId: string; beforeSongId: string | null }
  | { kind: "section"; beforeSectionId: string | null };

/** A song row's box on screen, vertical edges in window coordinates. */
export interface RowBox {
  sectionId: string;
  songId: string;
  top: number;
  bottom: number;
}

/** A section block's box (header, rows and its add button). */
export interface BlockBox {
  sectionId: string;
  top: number;
  bottom: number;
}

const upperHalf = (y: number, box: { top: number; bottom: number }) => y < (box.top + box.bottom) / 2;

/**
 * The song target under the pointer at `y`. `rows` are the rows on screen in
 * screen order; the dragged row is skipped. Null: leave the target as it is.
 */
export function songTargetAt(y: number, rows: readonly RowBox[], dragged: { sectionId: string; songId: string }): DropTarget | null {
  const candidates = rows.filter((r) => !(r.sectionId === dragged.sectionId && r.songId === dragged.songId));
  const last = candidates[candidates.length - 1];
  if (!last) return null;
  for (let i = 0; i < candidates.length; i++) {
    const row = candidates[i]!;
    if (y < row.top) return { kind: "song", sectionId: row.sectionId, beforeSongId: row.songId };
    if (y < row.bottom) {
      if (upperHalf(y, row)) return { kind: "song", sectionId: row.sectionId, beforeSongId: row.songId };
      const next = candidates[i + 1];
      const beforeSongId = next && next.sectionId === row.sectionId ? next.songId : null;
      return { kind: "song", sectionId: row.sectionId, beforeSongId };
    }
  }
  return { kind: "song", sectionId: last.sectionId, beforeSongId: null };
}

/**
 * The section target under the pointer at `y`. `blocks` are the displayed
 * sections in screen order; the dragged one is skipped. Null: leave the
 * target as it is (no other block, or the pointer sits in a gap).
 */
export function sectionTargetAt(y: number, blocks: readonly BlockBox[], draggedSectionId: string): DropTarget | null {
  const candidates = blocks.filter((b) => b.sectionId !== draggedSectionId);
  const first = candidates[0];
  const last = candidates[candidates.length - 1];
  if (!first || !last) return null;
  if (y < first.top) return { kind: "section", beforeSectionId: first.sectionId };
  if (y >= last.bottom) return { kind: "section", beforeSectionId: null };
  const i = candidates.findIndex((b) => y >= b.top && y < b.bottom);
  if (i < 0) return null;
  const block = candidates[i]!;
  if (upperHalf(y, block)) return { kind: "section", beforeSectionId: block.sectionId };
  return { kind: "section", beforeSectionId: candidates[i + 1]?.sectionId ?? null };
}

export function sameTarget(a: DropTarget | null, b: DropTarget | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind === "song" && b.kind === "song") return a.sectionId === b.sectionId && a.beforeSongId === b.beforeSongId;
  if (a.kind === "section" && b.kind === "section") return a.beforeSectionId === b.beforeSectionId;
  return false;
}

/**
 * The target after a pointer move computed `computed`: it is taken only
 * during a drag of its own kind and when it differs from the current one, so
 * the screen redraws only when the place changes.
 */
export function nextTarget(source: DragSource | null, current: DropTarget | null, computed: DropTarget | null): DropTarget | null {
  if (!source || !computed || computed.kind !== source.kind) return current;
  return sameTarget(current, computed) ? current : computed;
}

/** All rows of the saved sections in the service's order. */
export function serviceOrder<R extends MoveRow>(sections: readonly MoveSection<R>[]): R[] {
  return sections.flatMap((s) => s.songs).sort((a, b) => a.position - b.position);
}

export interface SongMove {
  songId: string;
  fromSectionId: string;
  toSectionId: string;
  /** 1-based place in the whole service after the move. */
  toPosition: number;
}

/**
 * The call a song drop makes, or null when nothing is to be sent: the
 * dragged row or the target row has gone (a reload came in between), or the
 * song would land where it already is.
 */
export function planSongMove(sections: readonly MoveSection[], source: DragSource, target: DropTarget): SongMove | null {
  if (source.kind !== "song" || target.kind !== "song") return null;
  const order = serviceOrder(sections);
  const from = order.findIndex((r) => r.section_id === source.sectionId && r.song_id === source.songId);
  if (from < 0) return null;
  const rest = order.filter((_, i) => i !== from);
  let at: number;
  if (target.beforeSongId !== null) {
    at = rest.findIndex((r) => r.section_id === target.sectionId && r.song_id === target.beforeSongId);
    if (at < 0) return null;
  } else {
    let lastOfSection = -1;
    rest.forEach((r, i) => {
      if (r.section_id === target.sectionId) lastOfSection = i;
    });
    at = lastOfSection < 0 ? rest.length : lastOfSection + 1;
  }
  const toPosition = at + 1;
  if (toPosition === from + 1 && target.sectionId === source.sectionId) return null;
  return { songId: source.songId, fromSectionId: source.sectionId, toSectionId: target.sectionId, toPosition };
}

/**
 * Whether two sections may become one: the same ministry, or free-named
 * sections with exactly the same name (case counts: "Solo" is not "solo").
 */
export function sectionsMatch(a: MoveSection, b: MoveSection): boolean {
  if (a.groupId !== null && a.groupId === b.groupId) return true;
  return a.type === "avulso" && b.type === "avulso" && a.label === b.label;
}

export type SectionPlan<S extends MoveSection> =
  | { kind: "move"; sectionId: string; targetIndex: number }
  /** Asks first; `targetIndex` is sent with the merge once confirmed. */
  | { kind: "merge"; source: S; target: S; targetIndex: number };

/**
 * What a section drop does, from the saved sections in order. Null: the
 * dragged section or the one it was dropped before has gone (a reload came
 * in between). A target before an unsaved section (`unsavedIds`) counts as
 * the end: unsaved sections always follow the saved ones, so the line
 * between the last saved one and the first unsaved one means "last".
 * A neighbour that matches turns the move into a merge; the section before
 * is asked first. A section dropped back in its own place is still sent.
 */
export function planSectionMove<S extends MoveSection>(
  sections: readonly S[],
  source: DragSource,
  target: DropTarget,
  unsavedIds: ReadonlySet<string> = new Set(),
): SectionPlan<S> | null {
  if (source.kind !== "section" || target.kind !== "section") return null;
  const dragged = sections.find((s) => s.sectionId === source.sectionId);
  if (!dragged) return null;
  const others = sections.filter((s) => s !== dragged);
  const before = target.beforeSectionId;
  let index: number;
  if (before === null || unsavedIds.has(before)) index = others.length;
  else {
    index = others.findIndex((s) => s.sectionId === before);
    if (index < 0) return null;
  }
  const prev = index > 0 ? others[index - 1] : undefined;
  const next = others[index];
  const into = prev && sectionsMatch(dragged, prev) ? prev : next && sectionsMatch(dragged, next) ? next : null;
  if (into) return { kind: "merge", source: dragged, target: into, targetIndex: index + 1 };
  return { kind: "move", sectionId: dragged.sectionId, targetIndex: index + 1 };
}

/**
 * The place one step up (-1) or down (+1) for a song moved from the keyboard,
 * as a drop target: among the section's rows that are not marked played
 * (those stay on top and do not move, as with the mouse), above the one
 * before it, or below the one after it. Null at either end, and for a played
 * row.
 */
export function songStepTarget(section: MoveSection, songId: string, step: -1 | 1, played: ReadonlySet<string>): DropTarget | null {
  const rows = [...section.songs].sort((a, b) => a.position - b.position);
  const movable = rows.filter((r) => !played.has(r.song_id));
  const at = movable.findIndex((r) => r.song_id === songId);
  if (at < 0) return null;
  if (step < 0) {
    const before = movable[at - 1];
    return before ? { kind: "song", sectionId: section.sectionId, beforeSongId: before.song_id } : null;
  }
  const next = movable[at + 1];
  if (!next) return null;
  const after = rows[rows.indexOf(next) + 1];
  return { kind: "song", sectionId: section.sectionId, beforeSongId: after ? after.song_id : null };
}

/** The place one step up (-1) or down (+1) among the saved sections, as a drop target; null at either end. */
export function sectionStepTarget(sections: readonly MoveSection[], sectionId: string, step: -1 | 1): DropTarget | null {
  const at = sections.findIndex((s) => s.sectionId === sectionId);
  if (at < 0) return null;
  if (step < 0) {
    const before = sections[at - 1];
    return before ? { kind: "section", beforeSectionId: before.sectionId } : null;
  }
  if (at + 1 >= sections.length) return null;
  return { kind: "section", beforeSectionId: sections[at + 2]?.sectionId ?? null };
}
