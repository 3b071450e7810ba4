// What the side bar reads: the next service (from the local cache, again
// every minute and after each sync of the organisation), the organisation's name (from the backend, once per
// organisation) and the application's version (from the host, once per run).
import { useEffect, useLayoutEffect, useState } from "react";
import { getDb } from "../data/db";
import { processBackend } from "../data/sessionPlace";
import { subscribeSyncCompleted } from "../data/sync";
import { SELECT_PLAYLISTS_BY_ORG } from "../data/statements";
import { appVersion } from "../host/app";
import { readServiceAhead } from "../services/editorData";
import { findLiveOrSoonService } from "../services/schedule";
import type { LiveOrSoon } from "../services/schedule";
import { isServiceRow } from "../services/servicesList";
import { afterFirstCard, firstCardSettled } from "./firstCard";
import type { ServiceRow } from "../services/servicesList";

export const NEXT_SERVICE_REFRESH_MS = 60_000;

export type { ServiceRow };

export type NextService = LiveOrSoon<ServiceRow>;

/** The live or soon service of the organisation, re-read every minute and after its syncs while mounted. */
export function useNextService(orgId: string | null): NextService | null {
  const [pick, setPick] = useState<NextService | null>(null);
  // The start's other work waits until the first card is on screen (./firstCard).
  useLayoutEffect(() => {
    if (pick) firstCardSettled();
  }, [pick]);
  useEffect(() => {
    setPick(null);
    if (!orgId) {
      firstCardSettled();
      return;
    }
    let alive = true;
    const refresh = async () => {
      try {
        const db = await getDb();
        const rows = await db.select<Partial<ServiceRow>>(SELECT_PLAYLISTS_BY_ORG, [orgId]);
        const found = findLiveOrSoonService(rows.filter(isServiceRow), Date.now());
        if (alive) setPick(found);
        if (!alive || !found) firstCardSettled();
      } catch (err) {
        console.warn("[Sidebar] falha ao ler os cultos:", err);
        firstCardSettled();
      }
    };
    void refresh();
    const timer = setInterval(() => void refresh(), NEXT_SERVICE_REFRESH_MS);
    // A cache made anew is empty until its first sync; the card comes back then.
    const stopSynced = subscribeSyncCompleted((synced) => {
      if (synced === orgId) void refresh();
    });
    return () => {
      alive = false;
      clearInterval(timer);
      stopSynced();
    };
  }, [orgId]);
  return pick;
}

/** How long after today's card shows (or is read again) its service is read for the editor. */
export const CARD_READ_AHEAD_MS = 200;

/**
 * Reads the card's service for the editor once the card is on screen, so the
 * member's click on it draws the editor at once; again after the cache
 * changed (the card is re-read after each sync and every minute).
 */
export function useCardReadAhead(orgId: string | null, next: NextService | null): void {
  useEffect(() => {
    if (!next) return;
    const timer = setTimeout(() => readServiceAhead(next.playlist.id, orgId), CARD_READ_AHEAD_MS);
    return () => clearTimeout(timer);
  }, [orgId, next]);
}

// Names already read, per organisation. Only answers are kept: a failed read
// (offline) is tried again the next time the side bar appears.
const orgNames = new Map<string, string>();

async function readOrgName(orgId: string): Promise<string | null> {
  try {
    await afterFirstCard();
    const { client } = await processBackend();
    const { data, error } = await client.from("organizations").select("name").eq("id", orgId).single();
    if (error || !data) return null;
    const name = (data as { name?: unknown }).name;
    return typeof name === "string" && name !== "" ? name : null;
  } catch {
    return null;
  }
}

export function useOrgName(orgId: string | null): string | null {
  const [name, setName] = useState<string | null>(() => (orgId ? (orgNames.get(orgId) ?? null) : null));
  useEffect(() => {
    if (!orgId) {
      setName(null);
      return;
    }
    const known = orgNames.get(orgId);
    setName(known ?? null);
    if (known !== undefined) return;
    let alive = true;
    void readOrgName(orgId).then((read) => {
      if (read !== null) orgNames.set(orgId, read);
      if (alive) setName(read);
    });
    return () => {
      alive = false;
    };
  }, [orgId]);
  return name;
}

let versionRead: Promise<string | null> | null = null;

export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    versionRead ??= appVersion().then(
      (v) => (typeof v === "string" && v !== "" ? v : null),
      () => null,
    );
    void versionRead.then((v) => {
      if (alive) setVersion(v);
    });
    return () => {
      alive = false;
    };
  }, []);
  return version;
}
