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
