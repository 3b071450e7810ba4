import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./youtube", async (importActual) => ({
  ...(await importActual<typeof import("./youtube")>()),
  searchYoutube: vi.fn(),
  fetchYoutubeMetadata: vi.fn(),
}));
vi.mock("./download", () => ({ startDownload: vi.fn() }));
vi.mock("../data/remote", () => ({
  findSongsByVideoId: vi.fn(),
  insertSong: vi.fn(),
  insertSongGroups: vi.fn(),
  deleteNewSong: vi.fn(),
  deleteSongGroups: vi.fn(),
}));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}) }));
vi.mock("../data/db", () => ({ getDb: vi.fn(async () => ({ select: async () => [{ id: "g1", name: "Louvor" }, { id: "g2", name: "Infantil" }] })) }));
vi.mock("../data/authStore", () => ({ useAuthStore: { getState: () => ({ user: { id: "u1", email: "a@b.c" } }) } }));
vi.mock("../common/preview", () => ({ resetPreview: vi.fn(), stopPreview: vi.fn() }));

import { deleteNewSong, deleteSongGroups, findSongsByVideoId, insertSong, insertSongGroups } from "../data/remote";
import { syncOrg } from "../data/sync";
import { useLibraryUiStore } from "../common/libraryUiStore";
import {
  MSG_DUPLICATE,
  MSG_DUPLICATE_SYNCED,
  MSG_GROUPS_FAILED,
  MSG_NO_PERMISSION,
  MSG_SAVE_FAILED,
  confirmAdd,
  creep,
  fetchLink,
  resetAddSong,
  searchNow,
  selectResult,
  setMode,
  setSearchText,
  toggleMinistry,
  useAddSongStore,
} from "./addSong";
import { startDownload } from "./download";
import { PENDING_ROLLBACKS_KEY, pendingRollbacks, retryPendingRollbacks } from "./pendingRollbacks";
import { failure, ok, type Result } from "../common/result";
import { fetchYoutubeMetadata, searchYoutube, type SearchResult } from "./youtube";

const hit = (id: string, title = `Música ${id}`): SearchResult => ({
  id,
  title,
  channel: "Canal",
  duration: 200,
  webpage_url: `https://www.youtube.com/watch?v=${id}`,
});

const search = vi.mocked(searchYoutube);
let logs: ReturnType<typeof vi.spyOn>[];

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  localStorage.setItem("harmonela_org_id", "org-1");
  logs = [vi.spyOn(console, "warn").mockImplementation(() => {}), vi.spyOn(console, "error").mockImplementation(() => {})];
  resetAddSong();
});

afterEach(() => {
  vi.useRealTimers();
  logs.forEach((l) => l.mockRestore());
});

describe("search while typing", () => {
  beforeEach(() => vi.useFakeTimers());

  it("searches once, 500 ms after the last key; the same text again does not search", async () => {
    search.mockResolvedValue(ok([hit("aaaaaaaaaaa")]));
    setSearchText("a");
    setSearchText("ab");
    await vi.advanceTimersByTimeAsync(499);
    expect(search).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(search).toHaveBeenCalledTimes(1);
    expect(search).toHaveBeenCalledWith("ab");
    expect(useAddSongStore.getState()).toMatchObject({ searching: false, searchStatus: null, results: [hit("aaaaaaaaaaa")] });

    setSearchText("ab");
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).toHaveBeenCalledTimes(1);
  });

  it("back to the searched text within the wait, the search pending for the text between is dropped", async () => {
    search.mockResolvedValue(ok([hit("aaaaaaaaaaa")]));
    setSearchText("ab");
    await vi.advanceTimersByTimeAsync(500);
    search.mockResolvedValue(ok([hit("bbbbbbbbbbb")]));
    setSearchText("abc");
    await vi.advanceTimersByTimeAsync(300);
    setSearchText("ab");
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).toHaveBeenCalledTimes(1);
    expect(useAddSongStore.getState()).toMatchObject({ searchText: "ab", searching: false, results: [hit("aaaaaaaaaaa")] });
  });

  it("a short text clears the list and drops the search pending for a longer one", async () => {
    search.mockResolvedValue(ok([hit("aaaaaaaaaaa")]));
    setSearchText("abc");
    setSearchText("a");
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).not.toHaveBeenCalled();
    expect(useAddSongStore.getState().results).toEqual([]);
    // Typed back, the text is searched again.
    setSearchText("abc");
    await vi.advanceTimersByTimeAsync(500);
    expect(search).toHaveBeenCalledTimes(1);
  });

  it("a stale answer never replaces a newer one", async () => {
    const answers = new Map<string, (r: Result<SearchResult[]>) => void>();
    search.mockImplementation((q) => new Promise((resolve) => answers.set(q, resolve)));
    setSearchText("hino");
    await vi.advanceTimersByTimeAsync(500);
    setSearchText("hinos");
    await vi.advanceTimersByTimeAsync(500);
    answers.get("hinos")!(ok([hit("bbbbbbbbbbb")]));
    await vi.advanceTimersByTimeAsync(0);
    answers.get("hino")!(ok([hit("aaaaaaaaaaa")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(useAddSongStore.getState().results).toEqual([hit("bbbbbbbbbbb")]);
  });

  it("two failed tries show the unavailable box; an empty answer says so", async () => {
    search.mockResolvedValue(failure("yt-dlp failed"));
    setSearchText("hino");
    searchNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(search).toHaveBeenCalledTimes(2);
    expect(useAddSongStore.getState()).toMatchObject({ searchStatus: "failed", searching: false, error: null });
    expect(console.warn).toHaveBeenCalledWith("[doSearch] tentativa 2/2:", "yt-dlp failed");
    // Enter searched at once: the debounce timer no longer fires.
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).toHaveBeenCalledTimes(2);

    search.mockResolvedValue(ok([]));
    searchNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(useAddSongStore.getState().searchStatus).toBe("empty");
  });

  it("changing the tab drops the answer on its way and forgets the searched text", async () => {
    let answer: (r: Result<SearchResult[]>) => void = () => {};
    search.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    setSearchText("hino");
    await vi.advanceTimersByTimeAsync(500);
    setMode("url");
    answer(ok([hit("aaaaaaaaaaa")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(useAddSongStore.getState()).toMatchObject({ mode: "url", searchText: "", results: [], searching: false });
  });
});

function downloadAnswering(outcome: Result<string>, progress: number[] = []) {
  vi.mocked(startDownload).mockImplementation((_id, _url, onProgress) => {
    progress.forEach(onProgress);
    return { promise: Promise.resolve(outcome), cancel: () => {}, done: Promise.resolve() };
  });
}

async function atStepTwo(): Promise<void> {
  vi.mocked(findSongsByVideoId).mockResolvedValue({ data: [], error: null });
  await selectResult(hit("aaaaaaaaaaa", "Grande é o Senhor"));
  expect(useAddSongStore.getState()).toMatchObject({ step: 2, title: "Grande é o Senhor", artist: "Canal", orgId: "org-1" });
}

describe("finding the video", () => {
  it.each([
    ["the watch page, as new songs are stored", "https://www.youtube.com/watch?v=aaaaaaaaaaa"],
    ["a short link an older version stored", "https://youtu.be/aaaaaaaaaaa?si=x"],
    ["a Shorts link on the mobile site", "https://m.youtube.com/shorts/aaaaaaaaaaa"],
    ["a watch link with the id after other parameters", "http://youtube.com/watch?t=3&v=aaaaaaaaaaa"],
  ])("a video already in the library (%s) syncs, says so and stays in step 1", async (_name, stored) => {
    vi.mocked(findSongsByVideoId).mockResolvedValue({ data: [{ id: "s0", youtube_url: stored }], error: null });
    await selectResult(hit("aaaaaaaaaaa"));
    expect(findSongsByVideoId).toHaveBeenCalledWith("aaaaaaaaaaa", "org-1");
    expect(syncOrg).toHaveBeenCalledWith("org-1");
    expect(useAddSongStore.getState()).toMatchObject({ step: 1, busy: false, error: MSG_DUPLICATE_SYNCED });
  });

  it.each([
    ["another video whose id holds this one's characters", "https://www.youtube.com/watch?v=aaaaaaaaaaab"],
    ["a wildcard match of another id", "https://www.youtube.com/watch?v=aaaaa_aaaaa"],
    ["a link on another host that holds the id", "https://example.com/watch?v=aaaaaaaaaaa"],
  ])("a stored link that only resembles the video (%s) is no duplicate", async (_name, stored) => {
    vi.mocked(findSongsByVideoId).mockResolvedValue({ data: [{ id: "s0", youtube_url: stored }], error: null });
    await selectResult(hit("aaaaaaaaaaa"));
    expect(syncOrg).not.toHaveBeenCalled();
    expect(useAddSongStore.getState()).toMatchObject({ step: 2, error: null });
  });

  it("a pasted link that is refused shows the look-up's message", async () => {
    useAddSongStore.setState({ mode: "url", linkText: "https://vimeo.com/1" });
    vi.mocked(fetchYoutubeMetadata).mockResolvedValue(failure("URL inválida: apenas links do YouTube são aceitos"));
    await fetchLink();
    expect(useAddSongStore.getState()).toMatchObject({ step: 1, busy: false, error: "URL inválida: apenas links do YouTube são aceitos" });
  });
});

describe("confirmation", () => {
  it("creates the song with its ministries, downloads, syncs and reaches step 4", async () => {
    vi.useFakeTimers();
    await atStepTwo();
    toggleMinistry("g1");
    toggleMinistry("g2");
    vi.mocked(insertSong).mockResolvedValue({ data: [{ id: "new-1" }], error: null });
    vi.mocked(insertSongGroups).mockResolvedValue({ data: null, error: null });
    downloadAnswering(ok("/audio/new-1.m4a"), [0.5, 0.3]);
    const seed = useLibraryUiStore.getState().librarySeed;
    const confirming = confirmAdd();
    await vi.advanceTimersByTimeAsync(0);
    expect(useAddSongStore.getState()).toMatchObject({ step: 3, progress: 1 });
    await vi.advanceTimersByTimeAsync(400);
    await confirming;
    expect(insertSong).toHaveBeenCalledWith(
      expect.objectContaining({ org_id: "org-1", youtube_url: "https://www.youtube.com/watch?v=aaaaaaaaaaa", song_type: "normal", duration_seconds: 200 }),
    );
    expect(insertSongGroups).toHaveBeenCalledWith("new-1", ["g1", "g2"]);
    expect(useAddSongStore.getState()).toMatchObject({ step: 4, saving: false, error: null });
    expect(useLibraryUiStore.getState().librarySeed).toBe(seed + 1);
    expect(pendingRollbacks()).toEqual([]);
  });

  it.each([
    ["23505", MSG_DUPLICATE],
    ["42501", MSG_NO_PERMISSION],
    ["PGRST000", MSG_SAVE_FAILED],
  ])("an insert refused with code %s says %s", async (code, message) => {
    await atStepTwo();
    vi.mocked(insertSong).mockResolvedValue({ data: null, error: { code, message: "no" } });
    await confirmAdd();
    expect(useAddSongStore.getState()).toMatchObject({ step: 2, saving: false, error: message });
    expect(startDownload).not.toHaveBeenCalled();
  });

  it("a refused ministry link removes the song again", async () => {
    await atStepTwo();
    toggleMinistry("g1");
    vi.mocked(insertSong).mockResolvedValue({ data: [{ id: "new-1" }], error: null });
    vi.mocked(insertSongGroups).mockResolvedValue({ data: null, error: { code: "42501", message: "no" } });
    vi.mocked(deleteSongGroups).mockResolvedValue({ data: null, error: null });
    vi.mocked(deleteNewSong).mockResolvedValue({ data: null, error: null });
    await confirmAdd();
    expect(deleteNewSong).toHaveBeenCalledWith("new-1");
    expect(useAddSongStore.getState()).toMatchObject({ step: 2, error: MSG_GROUPS_FAILED });
    expect(pendingRollbacks()).toEqual([]);
  });

  it("a failed download removes both rows and returns to step 2 with its message", async () => {
    await atStepTwo();
    toggleMinistry("g1");
    vi.mocked(insertSong).mockResolvedValue({ data: [{ id: "new-1" }], error: null });
    vi.mocked(insertSongGroups).mockResolvedValue({ data: null, error: null });
    vi.mocked(deleteSongGroups).mockResolvedValue({ data: null, error: null });
    vi.mocked(deleteNewSong).mockResolvedValue({ data: null, error: null });
    downloadAnswering(failure("Falha ao baixar o áudio. Tente novamente."));
    await confirmAdd();
    expect(deleteSongGroups).toHaveBeenCalledWith("new-1");
    expect(deleteNewSong).toHaveBeenCalledWith("new-1");
    expect(syncOrg).toHaveBeenCalledWith("org-1");
    expect(useAddSongStore.getState()).toMatchObject({ step: 2, saving: false, error: "Falha ao baixar o áudio. Tente novamente." });
    expect(pendingRollbacks()).toEqual([]);
  });

  it("a removal that cannot reach the backend is remembered and retried until it goes through", async () => {
    await atStepTwo();
    vi.mocked(insertSong).mockResolvedValue({ data: [{ id: "new-1" }], error: null });
    vi.mocked(deleteSongGroups).mockResolvedValue({ data: null, error: { code: "", message: "Failed to fetch" } });
    downloadAnswering(failure("Falha ao baixar o áudio. Tente novamente."));
    await confirmAdd();
    expect(deleteNewSong).not.toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem(PENDING_ROLLBACKS_KEY)!)).toEqual([{ songId: "new-1", orgId: "org-1" }]);

    await retryPendingRollbacks();
    expect(pendingRollbacks()).toEqual([{ songId: "new-1", orgId: "org-1" }]);

    vi.mocked(deleteSongGroups).mockResolvedValue({ data: null, error: null });
    vi.mocked(deleteNewSong).mockResolvedValue({ data: null, error: null });
    vi.mocked(syncOrg).mockClear();
    await retryPendingRollbacks();
    expect(deleteNewSong).toHaveBeenCalledWith("new-1");
    expect(pendingRollbacks()).toEqual([]);
    expect(syncOrg).toHaveBeenCalledWith("org-1");
  });

  it("quitting during the download leaves the song written down for the next start", async () => {
    await atStepTwo();
    vi.mocked(insertSong).mockResolvedValue({ data: [{ id: "new-1" }], error: null });
    vi.mocked(startDownload).mockReturnValue({ promise: new Promise(() => {}), cancel: () => {}, done: new Promise(() => {}) });
    void confirmAdd();
    await vi.waitFor(() => expect(useAddSongStore.getState().step).toBe(3));
    expect(pendingRollbacks()).toEqual([{ songId: "new-1", orgId: "org-1" }]);
    resetAddSong();
  });
});

describe("step 3 progress", () => {
  it.each([
    [0, 0],
    [7, 1 - Math.exp(-1)],
    [60, 0.95],
  ])("after %d s without news the bar shows %d", (seconds, share) => {
    expect(creep(seconds)).toBeCloseTo(share, 6);
  });
});
