import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { User } from "@supabase/supabase-js";
import { weekPrepText } from "./WeekPrep";
import { weekAhead, weekSongs } from "./weekDownloads";
import type { WeekLink, WeekService } from "./weekDownloads";

const db = vi.hoisted(() => ({ services: [] as unknown[], links: [] as unknown[] }));
const audio = vi.hoisted(() => ({ present: new Set<string>() }));
const sync = vi.hoisted(() => ({ listeners: new Set<(orgId: string) => void>() }));

vi.mock("../data/db", () => ({
  getDb: async () => ({
    select: async (query: string) => (query.includes("JOIN songs") ? db.links : db.services),
  }),
}));
vi.mock("./audioFolder", () => ({
  loadAudioFolder: async () => {},
  hasAudioFile: (songId: string) => audio.present.has(songId),
}));
// Only who is signed in matters here, not the backend client behind it.
vi.mock("../data/authStore", async () => {
  const { create } = await import("zustand");
  return { useAuthStore: create<{ user: User | null }>()(() => ({ user: null })) };
});
vi.mock("../data/sync", () => ({
  subscribeSyncCompleted: (listener: (orgId: string) => void) => {
    sync.listeners.add(listener);
    return () => void sync.listeners.delete(listener);
  },
}));

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const MINUTE = 60_000;
const ORG = "org-1";

// Wednesday 16 December 2026, 10:00 on the computer's clock.
const NOW = new Date(2026, 11, 16, 10, 0).getTime();
const iso = (ms: number) => new Date(ms).toISOString();
const service = (id: string, start: number, hours = 2): WeekService => ({
  id,
  scheduled_at: iso(start),
  scheduled_end: iso(start + hours * HOUR),
});
const link = (playlist_id: string, song_id: string, position: number): WeekLink => ({
  playlist_id,
  song_id,
  position,
  youtube_url: `https://www.youtube.com/watch?v=${song_id}`,
});

describe("which songs are the week's", () => {
  it("takes services running now or starting up to the same time a week ahead, by start then position, each song once", () => {
    const end = weekAhead(NOW);
    const services = [
      service("lastMinute", end - MINUTE),
      service("tooLate", end + MINUTE),
      service("tomorrow", NOW + DAY),
      service("yesterday", NOW - DAY),
      service("running", NOW - HOUR),
      service("endedJustNow", NOW - 2 * HOUR - MINUTE),
    ];
    const links = [
      link("tomorrow", "t2", 7),
      link("tomorrow", "t1", 3),
      // Also running now: listed there, once.
      link("tomorrow", "r1", 9),
      link("running", "r1", 1),
      link("lastMinute", "m1", 1),
      link("tooLate", "x1", 1),
      link("yesterday", "y1", 1),
      link("endedJustNow", "e1", 1),
    ];
    expect(weekSongs(services, links, NOW).map((s) => s.songId)).toEqual(["r1", "t1", "t2", "m1"]);
    expect(weekSongs(services, links, NOW)[0]).toEqual({ songId: "r1", youtubeUrl: "https://www.youtube.com/watch?v=r1" });
  });

  it("ends the week at the same wall-clock time, also across a change of the clocks", () => {
    // Berlin and others move their clocks on 29 March 2026.
    for (const start of [NOW, new Date(2026, 2, 25, 19, 30).getTime(), new Date(2026, 9, 21, 0, 15).getTime()]) {
      const from = new Date(start);
      const to = new Date(weekAhead(start));
      expect([to.getHours(), to.getMinutes()]).toEqual([from.getHours(), from.getMinutes()]);
      expect(Math.round((to.getTime() - start) / DAY)).toBe(7);
      expect(new Date(from.getFullYear(), from.getMonth(), from.getDate() + 7).getDate()).toBe(to.getDate());
    }
  });
});

describe("the week's automatic downloads", () => {
  let week: typeof import("./weekDownloads");
  let queue: typeof import("./downloadQueue");
  let stop: () => void;
  const enqueueAuto = vi.fn();
  const withdrawAuto = vi.fn();
  const queued = () => enqueueAuto.mock.calls.map(([id]) => id as string);
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const synced = async (orgId = ORG) => {
    for (const listener of [...sync.listeners]) listener(orgId);
    await flush();
  };

  // Loads the modules afresh: a new start of the application.
  async function start(): Promise<void> {
    vi.resetModules();
    sync.listeners.clear();
    week = await import("./weekDownloads");
    queue = await import("./downloadQueue");
    const { useAuthStore } = await import("../data/authStore");
    const { useOnlineStore } = await import("../data/online");
    const { setSelectedOrgId } = await import("../data/selectedOrg");
    useAuthStore.setState({ user: { id: "member" } as User });
    useOnlineStore.setState({ online: true });
    setSelectedOrgId(ORG);
    queue.useDownloadQueue.setState({ enqueueAuto, withdrawAuto });
    enqueueAuto.mockClear();
    withdrawAuto.mockClear();
    stop = week.startWeekDownloads();
    await flush();
    enqueueAuto.mockClear();
  }

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    localStorage.clear();
    db.services = [service("tomorrow", NOW + DAY), service("nextMonth", NOW + 30 * DAY)];
    db.links = [link("tomorrow", "s1", 1), link("tomorrow", "s2", 2), link("tomorrow", "s3", 3), link("nextMonth", "s9", 1)];
    audio.present = new Set(["s2"]);
    await start();
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("queues the week's songs without audio after each sync, and counts the week's songs", async () => {
    await synced();
    expect(queued()).toEqual(["s1", "s3"]);
    expect(enqueueAuto).toHaveBeenCalledWith("s1", "https://www.youtube.com/watch?v=s1");
    expect(week.useWeekPrep.getState().weekSongIds).toEqual(["s1", "s2", "s3"]);
    // Another organisation's sync is not this one's week.
    enqueueAuto.mockClear();
    await synced("org-2");
    expect(queued()).toEqual([]);
  });

  it("does not queue again, until the next start, a song cancelled, removed from the device or failed", async () => {
    db.links.push(link("tomorrow", "s4", 4));
    const { reportAudioChange } = await import("./audioStore");
    for (const listener of queue.useDownloadQueue.getState().onCanceled) listener("s1");
    reportAudioChange({ kind: "removed", songId: "s3" });
    queue.useDownloadQueue.setState({ byId: { s4: { state: "queued", progress: 0, youtubeUrl: "u", lane: "auto" } } });
    queue.useDownloadQueue.setState({ byId: { s4: { state: "error", progress: 0.2, youtubeUrl: "u", lane: "auto", error: "Falha" } } });
    queue.useDownloadQueue.setState({ byId: {} });
    await synced();
    expect(queued()).toEqual([]);

    stop();
    await start();
    await synced();
    expect(queued()).toEqual(["s1", "s3", "s4"]);
  });

  it.each([
    {
      name: "switching off",
      off: async () => week.setAutoDownloadWeek(false),
      on: async () => week.setAutoDownloadWeek(true),
    },
    {
      name: "going offline",
      off: async () => (await import("../data/online")).useOnlineStore.setState({ online: false }),
      on: async () => (await import("../data/online")).useOnlineStore.setState({ online: true }),
    },
    {
      name: "signing out",
      off: async () => (await import("../data/authStore")).useAuthStore.setState({ user: null }),
      on: async () => {
        (await import("../data/authStore")).useAuthStore.setState({ user: { id: "member" } as User });
        await synced();
      },
    },
    {
      name: "changing organisation",
      off: async () => (await import("../data/selectedOrg")).setSelectedOrgId("org-2"),
      on: async () => {
        (await import("../data/selectedOrg")).setSelectedOrgId(ORG);
        await synced();
      },
    },
  ])("$name withdraws the waiting entries, queues nothing meanwhile, and the entries come back with the condition", async ({ off, on }) => {
    await synced();
    enqueueAuto.mockClear();
    await off();
    expect(withdrawAuto).toHaveBeenCalled();
    await synced();
    expect(queued()).toEqual([]);
    await on();
    await flush();
    expect(queued()).toEqual(["s1", "s3"]);
  });

  it("a withdrawal while the week is being read stops that reading from queueing", async () => {
    const pending = synced();
    week.setAutoDownloadWeek(false);
    await pending;
    await flush();
    expect(queued()).toEqual([]);
  });

  it("keeps the switch per computer, on unless turned off", async () => {
    expect(week.useWeekPrep.getState().enabled).toBe(true);
    week.setAutoDownloadWeek(false);
    expect(localStorage.getItem(week.AUTO_DOWNLOAD_KEY)).toBe("false");
    stop();
    await start();
    expect(week.useWeekPrep.getState().enabled).toBe(false);
    await synced();
    expect(queued()).toEqual([]);
  });
});

describe("the week's line", () => {
  it.each([
    [3, 12, "Preparando a semana: 3 de 12 músicas baixadas"],
    [0, 1, "Preparando a semana: 0 de 1 música baixada"],
    [1, 1, "Preparando a semana: 1 de 1 música baixada"],
    [0, 2, "Preparando a semana: 0 de 2 músicas baixadas"],
  ])("%i of %i", (downloaded, total, text) => {
    expect(weekPrepText(downloaded, total)).toBe(text);
  });
});
