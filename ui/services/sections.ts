// The service editor's model: a service's entry rows grouped into sections,
// the order its songs are shown and played in, and which of its songs still
// need their audio. Everything here is a pure function of what the editor
// loaded, so the screen and its dialogs share one reading of the rows.
import type { QueueEntry } from "../media/downloadQueue";

/** One row of the local `playlists` table. */
export interface ServiceRecord {
  id: string;
  org_id: string;
  name: string;
  scheduled_at: string;
  scheduled_end: string;
  created_at?: string;
  updated_at?: string;
}

/** One row of the local `playlist_songs` table. */
export interface EntryRow {
  playlist_id: string;
  section_id: string;
  song_id: string;
  position: number;
  group_id: string | null;
  section_label: string | null;
}

/** One row of the local `songs` table. */
export interface SongRecord {
  id: string;
  org_id: string;
  youtube_url: string;
  title: string;
  artist: string;
  thumbnail_url: string | null;
  duration_seconds: number | null;
  song_type: string | null;
  created_at: string;
  updated_at: string;
}

/** An entry row with its song attached. */
export interface LoadedRow extends EntryRow {
  song: SongRecord;
}

export interface Ministry {
  id: string;
  name: string;
  color_index: number | null;
}

export type SectionType = "group" | "avulso" | "others";

export const OTHERS_LABEL = "Outras";

export interface Section {
  sectionId: string;
  type: SectionType;
  /** The ministry's name, the free name, or "Outras". */
  label: string;
  /** The `group_id` its rows carry: null, or a ministry that may be unknown here. */
  groupId: string | null;
  /** The `section_label` its rows carry, as stored. */
  storedLabel: string | null;
  /** Its rows in `position` order. */
  songs: LoadedRow[];
  minPosition: number;
  isDraft: boolean;
}

/** A section opened on this screen that has no song on the backend yet. */
export interface DraftSection {
  sectionId: string;
  type: "group" | "avulso";
  groupId: string | null;
  label: string;
}

const byPosition = (a: EntryRow, b: EntryRow) => a.position - b.position;

function hasText(label: string | null): label is string {
  // A label of blanks names nothing a user could tell apart from "Outras".
  return label !== null && label.trim() !== "";
}

/**
 * Groups the loaded rows into sections. A section takes its kind, name and
 * ministry from the first row met (the rows come in `position` order, so that
 * is its lowest one) and comes where its lowest row comes; sections whose
 * lowest positions tie keep the order in which they were first met.
 */
export function buildSections(rows: readonly LoadedRow[], ministries: readonly Ministry[]): Section[] {
  const names = new Map(ministries.map((m) => [m.id, m.name]));
  const sections = new Map<string, Section>();
  for (const row of rows) {
    let section = sections.get(row.section_id);
    if (!section) {
      const ministry = row.group_id !== null ? names.get(row.group_id) : undefined;
      const [type, label]: [SectionType, string] =
        ministry !== undefined
          ? ["group", ministry]
          : hasText(row.section_label)
            ? ["avulso", row.section_label]
            : ["others", OTHERS_LABEL];
      section = {
        sectionId: row.section_id,
        type,
        label,
        groupId: row.group_id,
        storedLabel: row.section_label,
        songs: [],
        minPosition: row.position,
        isDraft: false,
      };
      sections.set(row.section_id, section);
    }
    section.songs.push(row);
    if (row.position < section.minPosition) section.minPosition = row.position;
  }
  const list = [...sections.values()];
  for (const s of list) s.songs.sort(byPosition);
  // Array sort is stable: ties stay in first-met order.
  return list.sort((a, b) => a.minPosition - b.minPosition);
}

/** An unsaved section as the screen shows it: empty, after every saved one. */
export function draftSection(draft: DraftSection): Section {
  return {
    sectionId: draft.sectionId,
    type: draft.type,
    label: draft.label,
    groupId: draft.groupId,
    storedLabel: draft.type === "avulso" ? draft.label : null,
    songs: [],
    minPosition: Number.POSITIVE_INFINITY,
    isDraft: true,
  };
}

/** The unsaved sections that no row read from the cache has taken over yet. */
export function pendingDrafts(drafts: readonly DraftSection[], rows: readonly EntryRow[]): DraftSection[] {
  const saved = new Set(rows.map((r) => r.section_id));
  const kept = drafts.filter((d) => !saved.has(d.sectionId));
  return kept.length === drafts.length ? (drafts as DraftSection[]) : kept;
}

/** The saved sections in order, then the unsaved ones in the order they were made. */
export function displayedSections(saved: readonly Section[], drafts: readonly DraftSection[]): Section[] {
  return [...saved, ...drafts.map(draftSection)];
}

/** Rows whose song is played first, then the others; each group keeps its order. */
export function playedFirst<T extends EntryRow>(rows: readonly T[], played: ReadonlySet<string>): T[] {
  return [...rows.filter((r) => played.has(r.song_id)), ...rows.filter((r) => !played.has(r.song_id))];
}

/** Every row of the saved sections in service order (by `position`). */
export function serviceOrder(sections: readonly Section[]): LoadedRow[] {
  return sections.filter((s) => !s.isDraft).flatMap((s) => s.songs).sort(byPosition);
}

/** The rows as the editor numbers them and hands them to song cards: played first. */
export function orderedRows(sections: readonly Section[], played: ReadonlySet<string>): LoadedRow[] {
  return playedFirst(serviceOrder(sections), played);
}

/** Rows of saved sections: a song in two sections counts twice. */
export function songCount(sections: readonly Section[]): number {
  return sections.reduce((n, s) => n + (s.isDraft ? 0 : s.songs.length), 0);
}

/**
 * Whether a song without audio still waits for someone to fetch it: it is not
 * in the download queue, its download there failed, or only the week's
 * automatic downloads have it. Songs the member queued are on their way.
 */
export function awaitsDownload(songId: string, missing: ReadonlySet<string>, queue: Readonly<Record<string, QueueEntry>>): boolean {
  if (!missing.has(songId)) return false;
  const entry = queue[songId];
  // An automatic entry leaves the song missing until its file exists; the
  // member's "Baixar todas" lifts it ahead.
  return entry === undefined || entry.state === "error" || entry.lane === "auto";
}

/** The banner's count: songs, not rows, so a song in two sections counts once. */
export function missingCount(missing: ReadonlySet<string>, queue: Readonly<Record<string, QueueEntry>>): number {
  let n = 0;
  for (const id of missing) if (awaitsDownload(id, missing, queue)) n++;
  return n;
}

export interface DownloadRequest {
  songId: string;
  youtubeUrl: string;
}

/** What the banner's button queues: each missing song once, in the order shown. */
export function bulkDownloads(
  ordered: readonly LoadedRow[],
  missing: ReadonlySet<string>,
  queue: Readonly<Record<string, QueueEntry>>,
): DownloadRequest[] {
  const seen = new Set<string>();
  const out: DownloadRequest[] = [];
  for (const row of ordered) {
    if (seen.has(row.song_id) || !awaitsDownload(row.song_id, missing, queue)) continue;
    seen.add(row.song_id);
    out.push({ songId: row.song_id, youtubeUrl: row.song.youtube_url });
  }
  return out;
}

/**
 * Where a song added to this section goes on the backend: the ministry and
 * label the section's rows carry. A ministry's section sends no label and a
 * free-named one no ministry; a section read back from the cache sends what
 * its rows hold, so "Outras" stays what it was.
 */
export function sectionOwner(section: Section): { groupId: string | null; label: string | null } {
  if (section.isDraft) {
    return section.type === "group" ? { groupId: section.groupId, label: null } : { groupId: null, label: section.label };
  }
  if (section.type === "group") return { groupId: section.groupId, label: null };
  return { groupId: section.groupId, label: section.storedLabel };
}
