// Dragging songs and sections in the service editor with plain mouse
// events (the application is a desktop window, as for the value slider): a
// press on a grip starts the drag, every move in the window finds the place
// under the pointer, and the release turns that place into one backend call.
// Nothing moves on screen until the backend has answered and the editor has
// synced and reloaded.
import { useCallback, useEffect, useRef, useState } from "react";
import { isOnline } from "../data/online";
import { movePlaylistSection, movePlaylistSong } from "../data/remote";
import { sendEditorChange } from "./editorChanges";
import { focusIsLost } from "../common/focus";
import {
  nextTarget,
  planSectionMove,
  planSongMove,
  sectionStepTarget,
  sectionTargetAt,
  songStepTarget,
  songTargetAt,
  type BlockBox,
  type DragSource,
  type DropTarget,
  type MoveSection,
  type RowBox,
} from "./moves";

/** A section drop that waits for "Fundir" before anything is sent. */
export interface PendingMerge<S extends MoveSection = MoveSection> {
  sourceSection: S;
  targetSection: S;
  /** 1-based place among the saved sections, sent with the merge. */
  targetIndex: number;
}

export interface DragMovesOptions<S extends MoveSection> {
  /** The service on screen; null while it is not known (nothing is sent). */
  serviceId: string | null;
  /** The saved sections, in their order. */
  sections: readonly S[];
  /** Ids of the sections that exist on screen only. */
  unsavedIds?: ReadonlySet<string>;
  /** Reads the editor again from the local cache. */
  reload: () => Promise<void>;
}

/** What a grip's press handler is given (a React mouse event). */
export interface GripPress {
  button: number;
  preventDefault: () => void;
}

export interface DragMoves<S extends MoveSection = MoveSection> {
  /** For the element around the section blocks; rows and blocks are looked up inside it. */
  listRef: (el: HTMLElement | null) => void;
  source: DragSource | null;
  target: DropTarget | null;
  pendingMerge: PendingMerge<S> | null;
  startSongDrag: (e: GripPress, sectionId: string, songId: string) => void;
  startSectionDrag: (e: GripPress, sectionId: string) => void;
  /** Ends the drag; a second call for the same release finds none and does nothing. */
  endDrag: () => void;
  cancelMerge: () => void;
  confirmMerge: () => Promise<void>;
  /** A move from the keyboard (a row's or a section's menu) is on its way: call, sync and reload. */
  moving: boolean;
  /** Where a keyboard step would put a song (null: it cannot go that way). */
  songStep: (sectionId: string, songId: string, step: -1 | 1, played: ReadonlySet<string>) => DropTarget | null;
  /** Where a keyboard step would put a section (null: it cannot go that way). */
  sectionStep: (sectionId: string, step: -1 | 1) => DropTarget | null;
  /** Moves as a drop on `target` would, then brings focus back to the moved row's or section's menu. */
  keyboardMove: (source: DragSource, target: DropTarget) => Promise<void>;
}

// The attributes that mark what a pointer position is measured against.
export const ROW_SECTION_ATTR = "data-move-section";
export const ROW_SONG_ATTR = "data-move-song";
export const BLOCK_ATTR = "data-move-block";

function rowBoxes(root: ParentNode): RowBox[] {
  return Array.from(root.querySelectorAll<HTMLElement>(`[${ROW_SONG_ATTR}]`), (el) => {
    const r = el.getBoundingClientRect();
    return { sectionId: el.getAttribute(ROW_SECTION_ATTR) ?? "", songId: el.getAttribute(ROW_SONG_ATTR) ?? "", top: r.top, bottom: r.bottom };
  });
}

/** The menu button of a row or a section after a reload, to bring focus back to. */
function menuOf(root: ParentNode, source: DragSource, target: DropTarget): HTMLElement | null {
  if (source.kind === "song") {
    const sectionId = target.kind === "song" ? target.sectionId : source.sectionId;
    return root.querySelector<HTMLElement>(
      `[${ROW_SECTION_ATTR}="${CSS.escape(sectionId)}"][${ROW_SONG_ATTR}="${CSS.escape(source.songId)}"] .song-menu .action-menu-trigger`,
    );
  }
  return root.querySelector<HTMLElement>(`[${BLOCK_ATTR}="${CSS.escape(source.sectionId)}"] .section-header .action-menu-trigger`);
}

function blockBoxes(root: ParentNode): BlockBox[] {
  return Array.from(root.querySelectorAll<HTMLElement>(`[${BLOCK_ATTR}]`), (el) => {
    const r = el.getBoundingClientRect();
    return { sectionId: el.getAttribute(BLOCK_ATTR) ?? "", top: r.top, bottom: r.bottom };
  });
}

const NO_UNSAVED: ReadonlySet<string> = new Set();

export function useDragMoves<S extends MoveSection>({
  serviceId,
  sections,
  unsavedIds = NO_UNSAVED,
  reload,
}: DragMovesOptions<S>): DragMoves<S> {
  const listEl = useRef<HTMLElement | null>(null);
  const listRef = useCallback((el: HTMLElement | null) => {
    listEl.current = el;
  }, []);
  // The window handlers read the drag from these at once; the state below
  // only draws it, and may lag a render behind a fast release.
  const sourceRef = useRef<DragSource | null>(null);
  const targetRef = useRef<DropTarget | null>(null);
  const pendingRef = useRef<PendingMerge<S> | null>(null);
  const [drawn, setDrawn] = useState<{ source: DragSource | null; target: DropTarget | null }>({ source: null, target: null });
  const [pendingMerge, setPendingMergeState] = useState<PendingMerge<S> | null>(null);

  const latest = useRef({ serviceId, sections, unsavedIds, reload });
  latest.current = { serviceId, sections, unsavedIds, reload };

  const setPendingMerge = useCallback((pending: PendingMerge<S> | null) => {
    pendingRef.current = pending;
    setPendingMergeState(pending);
  }, []);

  const setDrag = useCallback((source: DragSource | null, target: DropTarget | null) => {
    sourceRef.current = source;
    targetRef.current = target;
    setDrawn({ source, target });
  }, []);

  const start = useCallback(
    (e: GripPress, source: DragSource) => {
      if (e.button !== 0) return;
      // No text selection and no focus move from the press.
      e.preventDefault();
      setDrag(source, null);
    },
    [setDrag],
  );

  const startSongDrag = useCallback(
    (e: GripPress, sectionId: string, songId: string) => start(e, { kind: "song", sectionId, songId }),
    [start],
  );
  const startSectionDrag = useCallback(
    (e: GripPress, sectionId: string) => start(e, { kind: "section", sectionId }),
    [start],
  );

  const drop = useCallback(
    async (source: DragSource, target: DropTarget, id: string) => {
      const { sections: saved, unsavedIds: unsaved, reload: load } = latest.current;
      if (source.kind === "song") {
        const plan = planSongMove(saved, source, target);
        if (!plan) return;
        await sendEditorChange(
          "move_playlist_song",
          () => movePlaylistSong(id, plan.songId, plan.fromSectionId, plan.toSectionId, plan.toPosition),
          load,
        );
        return;
      }
      const plan = planSectionMove(saved, source, target, unsaved);
      if (!plan) return;
      if (plan.kind === "merge") {
        setPendingMerge({ sourceSection: plan.source, targetSection: plan.target, targetIndex: plan.targetIndex });
        return;
      }
      await sendEditorChange("move_playlist_section", () => movePlaylistSection(id, plan.sectionId, plan.targetIndex, null), load);
    },
    [setPendingMerge],
  );

  const endDrag = useCallback(() => {
    const source = sourceRef.current;
    const target = targetRef.current;
    if (!source) return;
    setDrag(null, null);
    const id = latest.current.serviceId;
    if (!target || !id || !isOnline()) return;
    drop(source, target, id).catch((err: unknown) => console.error("[PlaylistDetail] move falhou:", err));
  }, [drop, setDrag]);

  const endRef = useRef(endDrag);
  endRef.current = endDrag;

  // The release ends a drag wherever it happens, for the editor's whole life.
  useEffect(() => {
    const onUp = () => endRef.current();
    window.addEventListener("mouseup", onUp);
    return () => window.removeEventListener("mouseup", onUp);
  }, []);

  const dragging = drawn.source !== null;
  useEffect(() => {
    if (!dragging) return;
    const onMove = (e: MouseEvent) => {
      const source = sourceRef.current;
      if (!source) return;
      const root = listEl.current ?? document;
      const computed =
        source.kind === "song" ? songTargetAt(e.clientY, rowBoxes(root), source) : sectionTargetAt(e.clientY, blockBoxes(root), source.sectionId);
      const target = nextTarget(source, targetRef.current, computed);
      if (target !== targetRef.current) setDrag(source, target);
    };
    window.addEventListener("mousemove", onMove);
    return () => window.removeEventListener("mousemove", onMove);
  }, [dragging, setDrag]);

  // Another service on screen: a drag or a merge question about the last one is void.
  useEffect(() => {
    return () => {
      sourceRef.current = null;
      targetRef.current = null;
      pendingRef.current = null;
    };
  }, [serviceId]);
  const [shownFor, setShownFor] = useState(serviceId);
  if (shownFor !== serviceId) {
    setShownFor(serviceId);
    setDrawn({ source: null, target: null });
    setPendingMergeState(null);
  }

  const cancelMerge = useCallback(() => setPendingMerge(null), [setPendingMerge]);

  // Keyboard moves take the drop's road: the same plan, the same call, the
  // same sync and reload, and nothing at all offline. One at a time: the
  // entries wait while one is on its way.
  const [moving, setMoving] = useState(false);
  const movingRef = useRef(false);
  const keyboardMove = useCallback(
    async (source: DragSource, target: DropTarget) => {
      const id = latest.current.serviceId;
      if (movingRef.current || !id || !isOnline()) return;
      movingRef.current = true;
      setMoving(true);
      try {
        await drop(source, target, id);
      } catch (err) {
        console.error("[PlaylistDetail] move falhou:", err);
      } finally {
        movingRef.current = false;
        setMoving(false);
      }
      // The reload redraws the list; a row that moved, or changed section,
      // is drawn anew and its menu button with it.
      setTimeout(() => {
        if (!focusIsLost()) return;
        menuOf(listEl.current ?? document, source, target)?.focus();
      }, 0);
    },
    [drop],
  );

  const songStep = useCallback((sectionId: string, songId: string, step: -1 | 1, played: ReadonlySet<string>) => {
    const section = latest.current.sections.find((s) => s.sectionId === sectionId);
    return section ? songStepTarget(section, songId, step, played) : null;
  }, []);
  const sectionStep = useCallback((sectionId: string, step: -1 | 1) => sectionStepTarget(latest.current.sections, sectionId, step), []);

  const confirmMerge = useCallback(async () => {
    const pending = pendingRef.current;
    const id = latest.current.serviceId;
    // Offline the question stays open, so "Fundir" can be pressed again later.
    if (!pending || !id || !isOnline()) return;
    setPendingMerge(null);
    await sendEditorChange(
      "move_playlist_section",
      () => movePlaylistSection(id, pending.sourceSection.sectionId, pending.targetIndex, pending.targetSection.sectionId),
      latest.current.reload,
    );
  }, [setPendingMerge]);

  return {
    listRef,
    source: drawn.source,
    target: drawn.target,
    pendingMerge,
    startSongDrag,
    startSectionDrag,
    endDrag,
    cancelMerge,
    confirmMerge,
    moving,
    songStep,
    sectionStep,
    keyboardMove,
  };
}
