// Playing a service, or one of its sections, from the editor: the songs that
// have their audio here become the player's queue, in the order given, and
// the first of them starts. Songs without audio are left out, so the queue
// holds only songs that can play.
import { startPlayback } from "../player";
import { songsWithoutAudio } from "./editorData";
import { serviceOrder } from "./sections";
import type { Section, ServiceRecord, SongRecord } from "./sections";

export const NOTHING_TO_PLAY = "[PlaylistDetail] nenhuma música baixada nesta seleção";

/** Answers whether something started. */
export async function playSongs(service: ServiceRecord, songs: readonly SongRecord[]): Promise<boolean> {
  if (songs.length === 0) return false;
  const missing = await songsWithoutAudio(songs.map((s) => s.id));
  const kept = songs.filter((s) => !missing.has(s.id));
  const first = kept[0];
  if (!first) {
    console.warn(NOTHING_TO_PLAY);
    return false;
  }
  try {
    const outcome = await startPlayback(first, { playlist: service, songs: kept, position: 0 });
    if (outcome === "failed") console.error("[PlaylistDetail] playSongs falhou:", new Error("a música não começou"));
    return outcome === "started";
  } catch (err) {
    console.error("[PlaylistDetail] playSongs falhou:", err);
    return false;
  }
}

async function logged(step: string, run: () => Promise<boolean>): Promise<boolean> {
  try {
    return await run();
  } catch (err) {
    console.error(`[PlaylistDetail] ${step} falhou:`, err);
    return false;
  }
}

/** "Tocar tudo": every saved row in service order (played songs are not moved first here). */
export function playAll(service: ServiceRecord, sections: readonly Section[]): Promise<boolean> {
  return logged("playAll", () => playSongs(service, serviceOrder(sections).map((r) => r.song)));
}

/** A section's "Tocar": only that section's songs, in their order. */
export function playSection(service: ServiceRecord, section: Section): Promise<boolean> {
  return logged("playSection", () => playSongs(service, section.songs.map((r) => r.song)));
}
