import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { invoke } from "../host/core";
import type { HostDouble } from "../test/hostDouble";
import { ORG, groupId, seedGroups, seedLinks, seedSongs, songId, songRow, useCacheHost } from "../test/libraryFixture";
import { LOAD_FAILED, Library } from "./Library";
import { FIRST_SCREEN_SONGS, forgetLibrary, readAhead } from "./libraryData";
import { SELECT_SONGS_BY_ORG_NEWEST } from "../data/statements";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { SCROLL_SETTLE_MS } from "./VirtualList";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../player/audioEngine", () => import("../test/fakeAudioEngine"));
// Completed syncs are announced by the test.
const sync = vi.hoisted(() => ({ listeners: new Set<(orgId: string) => void>() }));
vi.mock("../data/sync", () => ({
  syncOrg: vi.fn(async () => {}),
  subscribeSyncCompleted: (listener: (orgId: string) => void) => {
    sync.listeners.add(listener);
    return () => void sync.listeners.delete(listener);
  },
}));
const syncCompleted = () => act(() => sync.listeners.forEach((listener) => listener(ORG)));

const cacheHost = useCacheHost(vi.mocked(invoke), getDb);
let host: HostDouble;

beforeEach(() => {
  host = cacheHost();
  localStorage.setItem(ORG_ID_KEY, ORG);
  useOnlineStore.setState({ online: true });
  useLibraryUiStore.setState({ librarySeed: 0, showAddSong: false, songToEdit: null, songToEditGroups: [] });
  forgetLibrary();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/**
 * Holds back the answers of the whole library's song reads (each read with
 * the cache as it was when asked) until the test lets them through, in any
 * order; answers the held ones' releases, oldest first.
 */
function holdWholeReads(): (() => void)[] {
  const held: (() => void)[] = [];
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const answer = host.invoke(cmd, args);
    if (cmd === "db.select" && args?.["query"] === SELECT_SONGS_BY_ORG_NEWEST) await new Promise<void>((r) => held.push(r));
    return answer;
  });
  return held;
}

/** Scrolls the list of `total` songs to its end; answers the title of the last row mounted. */
function lastTitleAtEnd(total: number): string | null | undefined {
  const scroller = document.querySelector(".library-list") as HTMLElement;
  scroller.scrollTop = 86 * (total - 5);
  fireEvent.scroll(scroller);
  return titles().at(-1);
}

/** A visit that draws the first screen of a long library and is left at once; its whole read is held. */
async function leaveBeforeTheWhole(): Promise<{ total: number; held: (() => void)[] }> {
  const total = FIRST_SCREEN_SONGS + 10;
  seedSongs(host.database(), Array.from({ length: total }, (_, i) => songRow(i + 1)));
  const held = holdWholeReads();
  render(<Library />);
  await waitFor(() => expect(titles()[0]).toBe(`Música ${total}`));
  cleanup();
  await waitFor(() => expect(held).toHaveLength(1));
  return { total, held };
}

/** How far the list scrolls: where its end marker ends. */
const spaceHeight = () => `${parseFloat((document.querySelector(".library-list .virtual-end") as HTMLElement).style.top) + 1}px`;

const titles = () => within(screen.getByRole("list", { name: "Músicas" })).queryAllByRole("listitem").map((r) => r.querySelector(".song-title")?.textContent);

describe("the library screen", () => {
  it("lists the organisation's songs newest first, filters by ministry in cache order, and opens the editor with the song's ministries", async () => {
    const db = host.database();
    seedSongs(db, [songRow(1), songRow(2), songRow(3), songRow(9, { org_id: "0f000000-0000-4000-8000-0000000000bb" })]);
    seedGroups(db, [
      { id: groupId(2), name: "Louvor" },
      { id: groupId(1), name: "Infantil" },
    ]);
    seedLinks(db, [
      [songRow(1).id, groupId(1)],
      [songRow(3).id, groupId(1)],
      [songRow(3).id, groupId(2)],
    ]);
    const user = userEvent.setup();
    render(<Library />);
    expect(screen.getByText("Carregando biblioteca…")).toBeInTheDocument();
    await waitFor(() => expect(titles()).toEqual(["Música 3", "Música 2", "Música 1"]));

    const filter = screen.getByRole("combobox", { name: "Ministério" });
    expect(within(filter).getAllByRole("option").map((o) => o.textContent)).toEqual(["Todos os ministérios", "Louvor", "Infantil"]);
    await user.selectOptions(filter, groupId(1));
    expect(titles()).toEqual(["Música 3", "Música 1"]);

    await user.type(screen.getByPlaceholderText("Buscar por título ou artista…"), "zzz");
    expect(screen.getByText("Nenhuma música encontrada")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Adicionar primeira música" })).toBeInTheDocument();
    await user.clear(screen.getByPlaceholderText("Buscar por título ou artista…"));

    const third = screen.getAllByRole("listitem")[0]!;
    await user.click(within(third).getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: "Editar" }));
    const { songToEdit, songToEditGroups } = useLibraryUiStore.getState();
    expect(songToEdit?.id).toBe(songRow(3).id);
    expect([...songToEditGroups].sort()).toEqual([groupId(1), groupId(2)].sort());
  });

  it("mounts only the rows in view of a long list, turns the pointer off while scrolling and back 100 ms later", async () => {
    seedSongs(host.database(), Array.from({ length: 2000 }, (_, i) => songRow(i + 1)));
    render(<Library />);
    await waitFor(() => expect(titles()[0]).toBe("Música 2000"));
    // Without layout the view counts as 800 px: 10 rows, and 4 beyond its lower edge once drawn.
    await waitFor(() => expect(titles()).toHaveLength(14));

    const scroller = document.querySelector(".library-list") as HTMLElement;
    vi.useFakeTimers();
    try {
      scroller.scrollTop = 86 * 1000;
      fireEvent.scroll(scroller);
      expect(scroller.style.pointerEvents).toBe("none");
      expect(titles()).toContain("Música 1000");
      expect(titles()).not.toContain("Música 2000");
      act(() => vi.advanceTimersByTime(SCROLL_SETTLE_MS - 1));
      expect(scroller.style.pointerEvents).toBe("none");
      act(() => vi.advanceTimersByTime(1));
      expect(scroller.style.pointerEvents).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });

  it("reloads on the library counter, keeping the list on screen meanwhile", async () => {
    seedSongs(host.database(), [songRow(1)]);
    render(<Library />);
    await waitFor(() => expect(titles()).toEqual(["Música 1"]));
    seedSongs(host.database(), [songRow(2)]);
    act(() => useLibraryUiStore.getState().bumpLibrary());
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();
    await waitFor(() => expect(titles()).toEqual(["Música 2", "Música 1"]));
  });

  it("shows the library kept from the last visit at once, without reading the cache, until a sync or a change of the library", async () => {
    const db = host.database();
    const reads = () => host.calls.filter((c) => c.cmd === "db.select").length;
    seedSongs(db, [songRow(1), songRow(2)]);
    render(<Library />);
    await waitFor(() => expect(titles()).toEqual(["Música 2", "Música 1"]));
    cleanup();

    // Nothing announced a change: the next visit does not read.
    seedSongs(db, [songRow(3)]);
    const before = reads();
    render(<Library />);
    expect(titles()).toEqual(["Música 2", "Música 1"]);
    await act(async () => {});
    expect(reads()).toBe(before);
    cleanup();

    // After a sync the next visit shows the kept list at once, then the new read.
    syncCompleted();
    render(<Library />);
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();
    expect(titles()).toEqual(["Música 2", "Música 1"]);
    await waitFor(() => expect(titles()).toEqual(["Música 3", "Música 2", "Música 1"]));

    // On screen, a sync and the library counter both read again.
    seedSongs(db, [songRow(4)]);
    syncCompleted();
    await waitFor(() => expect(titles()[0]).toBe("Música 4"));
    seedSongs(db, [songRow(5)]);
    act(() => useLibraryUiStore.getState().bumpLibrary());
    await waitFor(() => expect(titles()[0]).toBe("Música 5"));
  });

  it("draws a search's list in the rows already there, top to bottom: none built, moved or removed, each showing the song now at its place", async () => {
    seedSongs(host.database(), [songRow(1, { title: "Santo" }), songRow(2, { title: "Santo é o Senhor" }), songRow(3, { title: "Outra" })]);
    render(<Library />);
    await waitFor(() => expect(titles()).toEqual(["Outra", "Santo é o Senhor", "Santo"]));
    const rows = () => within(screen.getByRole("list", { name: "Músicas" })).queryAllByRole("listitem");
    const [first, second] = rows();
    fireEvent.change(screen.getByPlaceholderText("Buscar por título ou artista…"), { target: { value: "santo" } });
    expect(titles()).toEqual(["Santo é o Senhor", "Santo"]);
    expect(rows()).toEqual([first, second]);
    expect(first!.querySelector(".song-card")).toHaveAttribute("data-song-id", songId(2));
    fireEvent.change(screen.getByPlaceholderText("Buscar por título ou artista…"), { target: { value: "" } });
    expect(titles()).toEqual(["Outra", "Santo é o Senhor", "Santo"]);
    expect(rows().slice(0, 2)).toEqual([first, second]);
  });

  it("keeps keyboard focus on its song's control when a sync puts a song above it, also from its open menu, and puts it on the list when a search takes its row or the song away", async () => {
    const db = host.database();
    seedSongs(db, [songRow(1), songRow(2), songRow(3)]);
    render(<Library />);
    await waitFor(() => expect(titles()).toEqual(["Música 3", "Música 2", "Música 1"]));
    const menuOf = (id: string) => within(document.querySelector(`[data-song-id="${id}"]`) as HTMLElement).getByRole("button", { name: "Mais ações" });
    menuOf(songId(2)).focus();

    seedSongs(db, [songRow(4)]);
    syncCompleted();
    await waitFor(() => expect(titles()).toEqual(["Música 4", "Música 3", "Música 2", "Música 1"]));
    expect(document.activeElement).toBe(menuOf(songId(2)));

    // Its menu open, focus on an entry: the menu closes as the song moves,
    // and focus goes back to the song's button, not to the one in its old place.
    await userEvent.setup().click(menuOf(songId(2)));
    await waitFor(() => expect(screen.getByRole("menu").contains(document.activeElement)).toBe(true));
    seedSongs(db, [songRow(5)]);
    syncCompleted();
    await waitFor(() => expect(titles()[0]).toBe("Música 5"));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(menuOf(songId(2)));

    // Its menu open as a search takes its old row away: the list.
    const search = screen.getByPlaceholderText("Buscar por título ou artista…");
    await userEvent.setup().click(menuOf(songId(2)));
    await waitFor(() => expect(screen.getByRole("menu").contains(document.activeElement)).toBe(true));
    fireEvent.change(search, { target: { value: "Música 2" } });
    expect(titles()).toEqual(["Música 2"]);
    expect(document.activeElement).toBe(screen.getByRole("list", { name: "Músicas" }));

    menuOf(songId(2)).focus();
    fireEvent.change(search, { target: { value: "Música 1" } });
    expect(titles()).toEqual(["Música 1"]);
    expect(document.activeElement).toBe(screen.getByRole("list", { name: "Músicas" }));
  });

  it("draws the songs a search brings in the cards of the songs it took away, each card its own song, with a menu open on the old song closed", async () => {
    seedSongs(host.database(), [
      songRow(1, { title: "Santo", thumbnail_url: "https://img.test/1.jpg" }),
      songRow(2, { title: "Aleluia", song_type: "vs", duration_seconds: 3725 }),
    ]);
    render(<Library />);
    const search = screen.getByPlaceholderText("Buscar por título ou artista…");
    await waitFor(() => expect(titles()).toEqual(["Aleluia", "Santo"]));
    fireEvent.change(search, { target: { value: "santo" } });
    const card = document.querySelector(".song-card") as HTMLElement;
    const user = userEvent.setup();
    await user.click(within(card).getByRole("button", { name: "Mais ações" }));
    expect(screen.getByRole("menu")).toBeTruthy();

    fireEvent.change(search, { target: { value: "aleluia" } });
    const cards = document.querySelectorAll(".song-card");
    expect(cards).toHaveLength(1);
    expect(cards[0]).toBe(card);
    expect(card.dataset["songId"]).toBe(songId(2));
    expect(card.querySelector(".song-title")?.textContent).toBe("Aleluia");
    expect(card.querySelector(".song-chip")?.textContent).toBe("VS");
    expect(card.querySelector(".song-artist")?.textContent).toBe("Artista 2");
    expect(card.querySelector(".song-duration")?.textContent).toBe("1:02:05");
    // No picture of the song before: the music icon in its place.
    expect(card.querySelector(".song-thumb img")).toBeNull();
    expect(card.querySelector(".song-thumb-icon svg")).not.toBeNull();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(card.classList.contains("menu-open")).toBe(false);
    expect(within(card).getByRole("button", { name: "Mais ações" })).toHaveAttribute("aria-expanded", "false");
  });

  it("shows the first screen of songs at once, over the whole list's scroll space, then the whole in place: same cards, same scroll position", async () => {
    const total = FIRST_SCREEN_SONGS + 60;
    seedSongs(host.database(), Array.from({ length: total }, (_, i) => songRow(i + 1)));
    const held = holdWholeReads();
    render(<Library />);
    await waitFor(() => expect(titles()[0]).toBe(`Música ${total}`));
    await waitFor(() => expect(held).toHaveLength(1));
    expect(spaceHeight()).toBe(`${total * 86}px`);
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();

    // Scrolled down within the first screen's rows while the rest is read.
    const scroller = document.querySelector(".library-list") as HTMLElement;
    scroller.scrollTop = 86 * 20;
    fireEvent.scroll(scroller);
    await waitFor(() => expect(titles()).toContain(`Música ${total - 20}`));
    const card = document.querySelector(`[data-song-id="${songId(total - 20)}"]`);

    await act(async () => held[0]!());
    await waitFor(() => expect(titles()).toContain(`Música ${total - 25}`));
    expect(document.querySelector(`[data-song-id="${songId(total - 20)}"]`)).toBe(card);
    expect(scroller.scrollTop).toBe(86 * 20);
    expect(spaceHeight()).toBe(`${total * 86}px`);
    expect(lastTitleAtEnd(total)).toBe("Música 1");
  });

  it("reads the whole library on for the next visit when the member leaves before it arrives, and a visit meanwhile joins that read", async () => {
    const { total, held } = await leaveBeforeTheWhole();
    const reads = () => host.calls.filter((c) => c.cmd === "db.select").length;

    render(<Library />);
    await waitFor(() => expect(titles()[0]).toBe(`Música ${total}`));
    await new Promise((r) => setTimeout(r, 150));
    expect(held).toHaveLength(1);
    await act(async () => held[0]!());
    await waitFor(() => expect(lastTitleAtEnd(total)).toBe("Música 1"));
    cleanup();

    const before = reads();
    render(<Library />);
    expect(spaceHeight()).toBe(`${total * 86}px`);
    await act(async () => {});
    expect(reads()).toBe(before);
  });

  it("a visit whose first screen comes as the whole read of the visit before ends shows that read instead of reading again", async () => {
    const { total, held } = await leaveBeforeTheWhole();

    render(<Library />);
    await act(async () => held[0]!());
    await waitFor(() => expect(lastTitleAtEnd(total)).toBe("Música 1"));
    await new Promise((r) => setTimeout(r, 150));
    expect(held).toHaveLength(1);
  });

  it("draws a first screen read ahead in the visit's first drawing, then the whole; one outdated by a change of the library is not drawn", async () => {
    const total = FIRST_SCREEN_SONGS + 10;
    seedSongs(host.database(), Array.from({ length: total }, (_, i) => songRow(i + 1)));
    await readAhead(ORG);
    const held = holdWholeReads();
    render(<Library />);
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();
    expect(titles()[0]).toBe(`Música ${total}`);
    expect(spaceHeight()).toBe(`${total * 86}px`);
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held[0]!());
    await waitFor(() => expect(lastTitleAtEnd(total)).toBe("Música 1"));
    cleanup();

    forgetLibrary();
    await readAhead(ORG);
    seedSongs(host.database(), [songRow(100)]);
    act(() => useLibraryUiStore.getState().bumpLibrary());
    vi.mocked(invoke).mockImplementation(host.invoke);
    render(<Library />);
    expect(screen.getByText("Carregando biblioteca…")).toBeInTheDocument();
    await waitFor(() => expect(titles()[0]).toBe("Música 100"));
  });

  it.each([
    { name: "a search", choose: () => fireEvent.change(screen.getByPlaceholderText("Buscar por título ou artista…"), { target: { value: "música 5" } }) },
    { name: "a ministry", choose: () => fireEvent.change(screen.getByRole("combobox", { name: "Ministério" }), { target: { value: groupId(1) } }) },
  ])("$name chosen before the whole library is read waits for it instead of leaving out the songs not read yet", async ({ choose }) => {
    const db = host.database();
    seedSongs(db, Array.from({ length: FIRST_SCREEN_SONGS + 20 }, (_, i) => songRow(i + 1)));
    seedGroups(db, [{ id: groupId(1), name: "Louvor" }]);
    // Beyond the first screen: matched by the search ("Música 5", "Música 50" to "59") and in the ministry.
    seedLinks(db, [5, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59].map((n) => [songId(n), groupId(1)]));
    const held = holdWholeReads();
    render(<Library />);
    await waitFor(() => expect(held).toHaveLength(1));
    choose();
    expect(screen.getByText("Carregando biblioteca…")).toBeInTheDocument();
    expect(screen.queryByText("Nenhuma música encontrada")).toBeNull();

    await act(async () => held[0]!());
    await waitFor(() => expect(titles()).toHaveLength(11));
    expect(titles()).toEqual(["Música 59", "Música 58", "Música 57", "Música 56", "Música 55", "Música 54", "Música 53", "Música 52", "Música 51", "Música 50", "Música 5"]);
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();
  });

  it.each([
    { name: "a sync completes", change: syncCompleted },
    { name: "the library counter moves", change: () => act(() => useLibraryUiStore.getState().bumpLibrary()) },
  ])("when $name between the first screen and the whole, the list ends as the cache is now, whatever answer comes last", async ({ change }) => {
    const db = host.database();
    seedSongs(db, Array.from({ length: FIRST_SCREEN_SONGS + 5 }, (_, i) => songRow(i + 1)));
    const held = holdWholeReads();
    render(<Library />);
    await waitFor(() => expect(held).toHaveLength(1));
    seedSongs(db, [songRow(100)]);
    change();
    await waitFor(() => expect(held).toHaveLength(2));
    // The list from before the change answers last.
    await act(async () => held[1]!());
    await act(async () => held[0]!());
    await waitFor(() => expect(titles()[0]).toBe("Música 100"));
    await act(async () => {});
    expect(titles()[0]).toBe("Música 100");
    expect(spaceHeight()).toBe(`${(FIRST_SCREEN_SONGS + 6) * 86}px`);
  });

  it("a failing read shows a message with a retry instead of loading for ever", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    seedSongs(host.database(), [songRow(1)]);
    const lift = host.failWhen((c) => c.cmd === "db.select", "database is locked");
    const user = userEvent.setup();
    render(<Library />);
    expect(await screen.findByText(LOAD_FAILED)).toBeInTheDocument();
    expect(screen.queryByText("Carregando biblioteca…")).toBeNull();
    lift();
    await user.click(screen.getByRole("button", { name: "Tentar de novo" }));
    await waitFor(() => expect(titles()).toEqual(["Música 1"]));
  });

  it("with no organisation stored, offline: the empty list without its link, and Adicionar disabled", async () => {
    seedSongs(host.database(), [songRow(1)]);
    localStorage.removeItem(ORG_ID_KEY);
    useOnlineStore.setState({ online: false });
    render(<Library />);
    expect(await screen.findByText("Nenhuma música encontrada")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Adicionar primeira música" })).toBeNull();
    const add = screen.getByRole("button", { name: "Adicionar" });
    expect(add).toBeDisabled();
    expect(add).toHaveAttribute("title", "Sem conexão");

    act(() => useOnlineStore.setState({ online: true }));
    fireEvent.click(screen.getByRole("button", { name: "Adicionar" }));
    expect(useLibraryUiStore.getState().showAddSong).toBe(true);
  });
});
