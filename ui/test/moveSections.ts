import type { MoveSection } from "../services/moves";

/**
 * Sections written as "A: a1 a2 | B: b1", free-named after their ids unless
 * `extra` says otherwise; positions run over the whole service in the order
 * written, as the backend numbers them.
 */
export function sections(text: string, extra: Record<string, Partial<MoveSection>> = {}): MoveSection[] {
  let position = 0;
  return text.split("|").map((part) => {
    const [id, songs = ""] = part.split(":").map((s) => s.trim()) as [string, string?];
    return {
      sectionId: id,
      type: "avulso" as const,
      label: id,
      groupId: null,
      songs: songs
        .split(/\s+/)
        .filter(Boolean)
        .map((song) => ({ section_id: id, song_id: song, position: ++position })),
      ...extra[id],
    };
  });
}

/**
 * jsdom lays nothing out: gives the marked rows and blocks of the page boxes
 * as a list would draw them, from y 0 in document order: per block a 30 px
 * header, 40 px per row and 20 px for its add button, 10 px between blocks.
 */
export function layOutMoveMarks(): void {
  let y = 0;
  const place = (el: Element, top: number, bottom: number) =>
    Object.defineProperty(el, "getBoundingClientRect", {
      configurable: true,
      value: () => ({ top, bottom, left: 0, right: 100, height: bottom - top, width: 100, x: 0, y: top }),
    });
  for (const block of document.querySelectorAll("[data-move-block]")) {
    const top = y;
    y += 30;
    for (const row of block.querySelectorAll("[data-move-song]")) {
      place(row, y, y + 40);
      y += 40;
    }
    y += 20;
    place(block, top, y);
    y += 10;
  }
}
