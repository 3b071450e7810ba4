import { Fragment } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useOnlineStore } from "../data/online";
import { movePlaylistSection, movePlaylistSong } from "../data/remote";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { layOutMoveMarks, sections } from "../test/moveSections";
import { MergeSectionsDialog } from "./MergeSectionsDialog";
import { blockMarks, isDraggedRow, isDraggedSection, RowGap, rowMarks, SectionDropLine, SectionEndGap } from "./MoveMarks";
import type { MoveSection } from "./moves";
import { useDragMoves } from "./useDragMoves";

vi.mock("../data/remote", () => ({ movePlaylistSong: vi.fn(), movePlaylistSection: vi.fn() }));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn() }));

// What happened, in order: the backend call, the sync and the reload.
let steps: string[];
const reload = vi.fn(async () => void steps.push("reload"));

// A small editor: blocks with a grip, rows with a grip, and the marks
// between. The grips also end the drag on their own release, as a second
// end signal next to the window's.
function Editor({ saved, unsaved = [], serviceId = "p-1" }: { saved: MoveSection[]; unsaved?: MoveSection[]; serviceId?: string | null }) {
  const drag = useDragMoves({ serviceId, sections: saved, unsavedIds: new Set(unsaved.map((s) => s.sectionId)), reload });
  const { source, target } = drag;
  return (
    <div ref={drag.listRef}>
      {[...saved, ...unsaved].map((s) => (
        <Fragment key={s.sectionId}>
          <SectionDropLine target={target} beforeSectionId={s.sectionId} />
          <section {...blockMarks(s.sectionId)} data-testid={`block-${s.sectionId}`} data-dragged={isDraggedSection(source, s.sectionId) || undefined}>
            <button
              aria-label="Mover seção"
              disabled={unsaved.includes(s)}
              onMouseDown={(e) => drag.startSectionDrag(e, s.sectionId)}
              onMouseUp={drag.endDrag}
            />
            {s.songs.map((r) => (
              <Fragment key={r.song_id}>
                <RowGap target={target} sectionId={s.sectionId} songId={r.song_id} />
                <div
                  {...rowMarks(s.sectionId, r.song_id)}
                  data-testid={`row-${r.song_id}`}
                  data-dragged={isDraggedRow(source, s.sectionId, r.song_id) || undefined}
                >
                  <button aria-label="Arrastar para reordenar" onMouseDown={(e) => drag.startSongDrag(e, s.sectionId, r.song_id)} onMouseUp={drag.endDrag} />
                </div>
              </Fragment>
            ))}
            <SectionEndGap source={source} target={target} sectionId={s.sectionId} hasSongs={s.songs.length > 0} />
          </section>
        </Fragment>
      ))}
      <SectionDropLine target={target} beforeSectionId={null} />
      <MergeSectionsDialog drag={drag} />
    </div>
  );
}

function show(saved: MoveSection[], unsaved: MoveSection[] = []) {
  const view = render(<Editor saved={saved} unsaved={unsaved} />);
  layOutMoveMarks();
  return view;
}

const row = (songId: string) => screen.getByTestId(`row-${songId}`);
const box = (el: Element) => el.getBoundingClientRect();
const upperHalf = (el: Element) => box(el).top + 5;
const lowerHalf = (el: Element) => box(el).bottom - 5;
const songGrip = (songId: string) => row(songId).querySelector("button")!;
const sectionGrip = (sectionId: string) => screen.getByTestId(`block-${sectionId}`).querySelector<HTMLButtonElement>('button[aria-label="Mover seção"]')!;

const press = (grip: Element, button = 0) => fireEvent.mouseDown(grip, { button, clientY: box(grip).top });
const moveTo = (y: number) => fireEvent.mouseMove(window, { clientY: y });
const release = () => fireEvent.mouseUp(window);
// Lets the call, the sync and the reload that follow a drop run.
const settle = () => act(async () => {});

const activeGaps = () => [...document.querySelectorAll(".move-row-gap[data-active]")].map((g) => g.nextElementSibling?.getAttribute("data-move-song"));
const activeLines = () =>
  [...document.querySelectorAll(".move-section-line")].flatMap((line, i, all) =>
    line.hasAttribute("data-active") ? [i === all.length - 1 ? "end" : line.nextElementSibling!.getAttribute("data-move-block")] : [],
  );

beforeEach(() => {
  steps = [];
  localStorage.setItem(ORG_ID_KEY, "org-1");
  useOnlineStore.setState({ online: true });
  vi.mocked(movePlaylistSong).mockImplementation(async () => (steps.push("move"), { data: null, error: null }));
  vi.mocked(movePlaylistSection).mockImplementation(async () => (steps.push("move"), { data: null, error: null }));
  vi.mocked(syncOrg).mockImplementation(async () => void steps.push("sync"));
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("dragging a song", () => {
  it("a3 into the upper half of a1: the bar shows before a1, the drop sends place 1, then the sync and the reload run", async () => {
    show(sections("A: a1 a2 a3"));
    press(songGrip("a3"));
    expect(row("a3")).toHaveAttribute("data-dragged");
    moveTo(upperHalf(row("a1")));
    expect(activeGaps()).toEqual(["a1"]);
    release();
    expect(activeGaps()).toEqual([]);
    expect(row("a3")).not.toHaveAttribute("data-dragged");
    await settle();
    expect(movePlaylistSong).toHaveBeenCalledWith("p-1", "a3", "A", "A", 1);
    expect(syncOrg).toHaveBeenCalledWith("org-1");
    expect(steps).toEqual(["move", "sync", "reload"]);
  });

  it("a2 into the upper half of b1 changes only the section; the end gaps show under sections with songs", async () => {
    show(sections("A: a1 a2 | B: b1"), sections("D:"));
    press(songGrip("a2"));
    expect(document.querySelectorAll(".move-end-gap")).toHaveLength(2);
    moveTo(box(row("b1")).bottom + 100);
    expect(screen.getByTestId("block-B").querySelector(".move-end-gap")).toHaveAttribute("data-active");
    moveTo(upperHalf(row("b1")));
    expect(document.querySelector(".move-end-gap[data-active]")).toBeNull();
    release();
    await settle();
    expect(movePlaylistSong).toHaveBeenCalledWith("p-1", "a2", "A", "B", 2);
    expect(document.querySelectorAll(".move-end-gap")).toHaveLength(0);
  });

  it("a2 into the upper half of a3, where it already is, sends nothing and reloads nothing", async () => {
    show(sections("A: a1 a2 a3"));
    press(songGrip("a2"));
    moveTo(upperHalf(row("a3")));
    release();
    await settle();
    expect(steps).toEqual([]);
  });

  it("the release reads the latest place at once, with no redraw between the move and the release", async () => {
    show(sections("A: a1 a2 a3"));
    press(songGrip("a3"));
    moveTo(lowerHalf(row("a1")));
    act(() => {
      window.dispatchEvent(new MouseEvent("mousemove", { clientY: upperHalf(row("a1")) }));
      window.dispatchEvent(new MouseEvent("mouseup"));
    });
    await settle();
    expect(movePlaylistSong).toHaveBeenCalledTimes(1);
    expect(movePlaylistSong).toHaveBeenCalledWith("p-1", "a3", "A", "A", 1);
  });

  // How a press can end; each sends at most one call.
  it.each([
    { name: "released on the grip, then the window hears the same release", moves: true, end: (g: Element) => (fireEvent.mouseUp(g), release()), calls: 1 },
    { name: "released without moving", moves: false, end: () => release(), calls: 0 },
    { name: "released on the grip without moving", moves: false, end: (g: Element) => fireEvent.mouseUp(g), calls: 0 },
  ])("$name: $calls call(s)", async ({ moves, end, calls }) => {
    show(sections("A: a1 a2 a3"));
    const grip = songGrip("a3");
    press(grip);
    if (moves) moveTo(upperHalf(row("a1")));
    end(grip);
    await settle();
    expect(movePlaylistSong).toHaveBeenCalledTimes(calls);
    expect(reload).toHaveBeenCalledTimes(calls);
    expect(activeGaps()).toEqual([]);
  });

  it("a press with another button starts nothing", async () => {
    show(sections("A: a1 a2 a3"));
    press(songGrip("a3"), 2);
    moveTo(upperHalf(row("a1")));
    release();
    await settle();
    expect(activeGaps()).toEqual([]);
    expect(steps).toEqual([]);
  });

  it("offline the drag ends and nothing is sent", async () => {
    useOnlineStore.setState({ online: false });
    show(sections("A: a1 a2 a3"));
    press(songGrip("a3"));
    moveTo(upperHalf(row("a1")));
    release();
    await settle();
    expect(activeGaps()).toEqual([]);
    expect(steps).toEqual([]);
  });

  // Whatever the move's answer, the screen ends up showing the backend's order.
  it.each([
    {
      name: "a refusal of the request",
      call: async () => (steps.push("move"), { data: null, error: { code: "42501", message: "denied" } }),
      logs: "[PlaylistDetail] move_playlist_song error:",
      steps: ["move", "sync", "reload"],
    },
    {
      name: "a sync that fails",
      sync: async () => (steps.push("sync"), Promise.reject(new Error("offline backend"))),
      logs: "[PlaylistDetail] sincronização falhou:",
      steps: ["move", "sync", "reload"],
    },
    { name: "no organisation stored", noOrg: true, logs: null, steps: ["move", "reload"] },
  ])("$name: the reload still runs", async ({ call, sync, noOrg, logs, steps: expected }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    if (call) vi.mocked(movePlaylistSong).mockImplementation(call);
    if (sync) vi.mocked(syncOrg).mockImplementation(sync);
    if (noOrg) localStorage.removeItem(ORG_ID_KEY);
    show(sections("A: a1 a2 a3"));
    press(songGrip("a3"));
    moveTo(upperHalf(row("a1")));
    release();
    await settle();
    expect(steps).toEqual(expected);
    if (logs) expect(error).toHaveBeenCalledWith(logs, expect.anything());
    else expect(error).not.toHaveBeenCalled();
  });
});

describe("dragging a section", () => {
  const X = { type: "group" as const, groupId: "X" };

  it("A below the last block: the last line turns blue and index 3 is sent", async () => {
    show(sections("A: a1 | B: b1 | C: c1"));
    press(sectionGrip("A"));
    expect(screen.getByTestId("block-A")).toHaveAttribute("data-dragged");
    moveTo(box(screen.getByTestId("block-C")).bottom + 40);
    expect(activeLines()).toEqual(["end"]);
    release();
    await settle();
    expect(movePlaylistSection).toHaveBeenCalledWith("p-1", "A", 3, null);
    expect(steps).toEqual(["move", "sync", "reload"]);
  });

  it("C (X) between A (X) and B asks first, naming the section before; Cancelar sends nothing, Fundir merges into A at 2", async () => {
    show(sections("A: a1 | B: b1 | C: c1 c2", { A: { ...X, label: "Louvor" }, C: { ...X, label: "Louvor" } }));
    const dropCBeforeB = () => {
      press(sectionGrip("C"));
      moveTo(upperHalf(screen.getByTestId("block-B")));
      expect(activeLines()).toEqual(["B"]);
      release();
    };
    dropCBeforeB();
    await settle();
    expect(screen.getByRole("dialog")).toHaveTextContent("Fundir seções?");
    expect(screen.getByRole("dialog")).toHaveTextContent("As 2 músicas de Louvor serão movidas pra a seção Louvor (1 música).");
    expect(steps).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Cancelar" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(steps).toEqual([]);

    dropCBeforeB();
    await settle();
    // A double click before the dialog leaves still merges once.
    const fundir = screen.getByRole("button", { name: "Fundir" });
    act(() => {
      fundir.click();
      fundir.click();
    });
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(movePlaylistSection).toHaveBeenCalledTimes(1);
    expect(movePlaylistSection).toHaveBeenCalledWith("p-1", "C", 2, "A");
    expect(steps).toEqual(["move", "sync", "reload"]);
  });

  it("offline, Fundir leaves the question open and sends nothing; the backdrop cancels", async () => {
    show(sections("A: a1 | B: b1", { A: { label: "Solo" }, B: { label: "Solo" } }));
    press(sectionGrip("B"));
    moveTo(0);
    release();
    await settle();
    expect(screen.getByRole("dialog")).toHaveTextContent("As 1 música de Solo serão movidas pra a seção Solo (1 música).");
    useOnlineStore.setState({ online: false });
    fireEvent.click(screen.getByRole("button", { name: "Fundir" }));
    await settle();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(steps).toEqual([]);
  });

  it("switching to another service drops the question about the last one", async () => {
    const saved = sections("A: a1 | B: b1", { A: { label: "Solo" }, B: { label: "Solo" } });
    const view = show(saved);
    press(sectionGrip("B"));
    moveTo(0);
    release();
    await settle();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    view.rerender(<Editor saved={saved} serviceId="p-2" />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the line before an unsaved section moves to the last saved place", async () => {
    show(sections("A: a1 | B: b1"), sections("D:"));
    press(sectionGrip("A"));
    moveTo(lowerHalf(screen.getByTestId("block-B")));
    expect(activeLines()).toEqual(["D"]);
    release();
    await settle();
    expect(movePlaylistSection).toHaveBeenCalledWith("p-1", "A", 2, null);
  });
});
