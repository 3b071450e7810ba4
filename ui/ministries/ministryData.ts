// What the ministries screens read from the local cache and the three changes
// they send to the backend. Every answer is a value: a read that failed, a
// change refused with the sentence to show, or a change made (and whether
// the sync after it brought the cache up to date).
import { getDb } from "../data/db";
import { offlineMessage } from "../data/offline";
import { deleteFromCache } from "../data/orgQueue";
import { logOutcome, outcomeOf } from "../data/outcomes";
import type { CallKey } from "../data/outcomes";
import { deleteGroup, insertGroup, updateGroup } from "../data/remote";
import type { Pair } from "../data/remote";
import {
  SELECT_GROUP_BY_ID,
  SELECT_GROUPS_BY_ORG_BY_NAME,
  SELECT_SONG_COUNTS_BY_GROUP,
  SELECT_SONG_GROUPS_BY_ORG,
  SELECT_SONGS_OF_GROUP,
} from "../data/statements";
import { syncAfterChange } from "../library";
import type { LibrarySong } from "../library";
import { MINISTRY_TEXTS as T } from "./texts";

/** A row of the local `groups` table. */
export interface Ministry {
  id: string;
  org_id: string;
  name: string;
  color_index: number | null;
  updated_at?: string;
}

export type MinistrySong = LibrarySong;

export type Read<T> = { ok: true; value: T } | { ok: false };

export interface MinistryList {
  ministries: Ministry[];
  /** Songs per ministry id; a ministry without songs has no entry. */
  counts: ReadonlyMap<string, number>;
}

export interface MinistryDetail {
  /** Null when the cache has no ministry with this id. */
  ministry: Ministry | null;
  /** Its songs in title order. */
  songs: MinistrySong[];
  /** Every song of the organisation → the ids of its ministries. */
  ministriesOfSong: ReadonlyMap<string, string[]>;
}

export function songCountOf(counts: ReadonlyMap<string, number>, ministryId: string): number {
  return counts.get(ministryId) ?? 0;
}

export async function readMinistries(orgId: string): Promise<Read<MinistryList>> {
  try {
    const db = await getDb();
    const ministries = await db.select<Ministry>(SELECT_GROUPS_BY_ORG_BY_NAME, [orgId]);
    const rows = await db.select<{ group_id: string; cnt: number }>(SELECT_SONG_COUNTS_BY_GROUP, [orgId]);
    return { ok: true, value: { ministries, counts: new Map(rows.map((r) => [r.group_id, Number(r.cnt)])) } };
  } catch (err) {
    console.error("[Groups] falha ao ler os ministérios:", err);
    return { ok: false };
  }
}

export async function readMinistryDetail(id: string, orgId: string): Promise<Read<MinistryDetail>> {
  try {
    const db = await getDb();
    const [ministries, songs, links] = await Promise.all([
      db.select<Ministry>(SELECT_GROUP_BY_ID, [id]),
      db.select<MinistrySong>(SELECT_SONGS_OF_GROUP, [id]),
      db.select<{ song_id: string; group_id: string }>(SELECT_SONG_GROUPS_BY_ORG, [orgId]),
    ]);
    const ministriesOfSong = new Map<string, string[]>();
    for (const { song_id, group_id } of links) {
      const list = ministriesOfSong.get(song_id);
      if (list) list.push(group_id);
      else ministriesOfSong.set(song_id, [group_id]);
    }
    return { ok: true, value: { ministry: ministries[0] ?? null, songs, ministriesOfSong } };
  } catch (err) {
    console.error("[GroupDetail] falha ao ler o ministério:", err);
    return { ok: false };
  }
}

/**
 * - refused: nothing changed; the dialog stays open with `message`.
 * - done: the backend took the change and the sync after it has run; a
 *   failing sync does not undo it (a toast says the list may lag), so the
 *   screen goes on either way and no dialog is left busy.
 */
export type Change = { kind: "refused"; message: string } | { kind: "done" };

/** The sentence of a refused call, or null when the call went through (its console line written either way). */
function refusal(call: CallKey, pair: Pair<unknown>): string | null {
  const outcome = outcomeOf(call, pair);
  logOutcome(outcome);
  return outcome.succeeded ? null : (outcome.message ?? T.somethingWrong);
}

/** `handleCreate` past its first step (the caller ignores an empty name). */
export async function createMinistry(name: string, colorIndex: number, orgId: string | null): Promise<Change> {
  const offline = offlineMessage("create");
  if (offline) return { kind: "refused", message: offline };
  const created = await insertGroup(name, orgId ?? "", colorIndex);
  const refused = refusal("groups.insert", created);
  if (refused !== null) return { kind: "refused", message: refused };
  await syncAfterChange("handleCreate");
  return { kind: "done" };
}

export async function saveMinistry(ministry: Ministry, name: string, colorIndex: number): Promise<Change> {
  const offline = offlineMessage("save");
  if (offline) return { kind: "refused", message: offline };
  const refused = refusal("groups.update", await updateGroup(ministry.id, name, colorIndex));
  if (refused !== null) return { kind: "refused", message: refused };
  await syncAfterChange("GroupDetail");
  return { kind: "done" };
}

export async function removeMinistry(ministry: Ministry): Promise<Change> {
  const offline = offlineMessage("delete");
  if (offline) return { kind: "refused", message: offline };
  const refused = refusal("groups.delete", await deleteGroup(ministry.id));
  if (refused !== null) return { kind: "refused", message: refused };
  // In the organisation's queue, so a sync that read the row before the
  // deletion cannot write it back; its links go with it, its songs stay.
  try {
    await deleteFromCache(ministry.org_id, "groups", ministry.id);
  } catch (err) {
    // The backend no longer has it; the next sync removes the local row.
    console.warn("[GroupDetail] não foi possível apagar o ministério do cache:", err);
  }
  await syncAfterChange("GroupDetail");
  return { kind: "done" };
}
