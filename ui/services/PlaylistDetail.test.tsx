import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import * as remote from "../data/remote";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { reportAudioChange } from "../media/audioStore";
import { useDownloadQueue } from "../media/downloadQueue";
import type { QueueEntry } from "../media/downloadQueue";
import { usePlayedStore, usePlayerStore } from "../player";
import { loadAndPlay } from "../player/audioEngine";
import { createHostDouble } from "../test/hostDouble";
import { layOutMoveMarks } from "../test/moveSections";
import type { HostCall, HostDouble } from "../test/hostDouble";
import { readServiceAhead } from "./editorData";
import { PlaylistDetail } from "./PlaylistDetail";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
  listen: vi.fn(async () => async () => {}),
}));
vi.mock("../player/audioEngine", () => import("../test/fakeAudioEngine"));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}) }));
vi.mock("../data/remote", async (importActual) => {
  const actual = await importActual<typeof import("../data/remote")>();
  const ok = async () => ({ data: { ok: true }, error: null });
  return {
    ...actual,
    addSongToPlaylist: vi.fn(ok),
    removeSongFromPlaylist: vi.fn(ok),
    renamePlaylistSection: vi.fn(ok),
    deletePlaylistSection: vi.fn(ok),
    deletePlaylist: vi.fn(ok),
    movePlaylistSong: vi.fn(ok),
    movePlaylistSection: vi.fn(ok),
    updatePlaylist: vi.fn(ok),
  };
});

// Each test mounts the whole screen over a real database; a loaded machine needs more than the default.
vi.setConfig({ testTimeout: 30_000 });

const ORG = "0a000000-0000-4000-8000-000000000001";
const P1 = "0b000000-0000-4000-8000-000000000001";
const P2 = "0b000000-0000-4000-8000-000000000002";
const LOUVOR = "0c000000-0000-4000-8000-000000000001";
const KIDS = "0c000000-0000-4000-8000-000000000002";
const song = (n: number) => `0d000000-0000-4000-8000-00000000000${n}`;
const section = (c: string) => `0e000000-0000-4000-8000-00000000000${c}`;
const [SA, SB, SC] = [section("a"), section("b"), section("c")];

let host: HostDouble;
let audioDir: string;
let hold: ((call: HostCall) => Promise<void> | null) | null = null;
const realEnqueue = useDownloadQueue.getState().enqueue;

function routeHostCalls() {
  vi.mocked(invoke).mockImplementation(async (cmd, args) => {
    const wait = hold?.({ cmd, args: args ?? {} });
    if (wait) await wait;
    return host.invoke(cmd, args);
  });
}

beforeAll(async () => {
  host = createHostDouble();
  routeHostCalls();
  await getDb();
  audioDir = nodePath.join(host.dir("AppLocalData"), "audio");
});
afterAll(() => host.dispose());

function db() {
  return host.database();
}

function addSong(n: number, title: string) {
  db()
    .prepare(
      "INSERT INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, NULL, 200, 'normal', '', '')",
    )
    .run(song(n), ORG, `https://www.youtube.com/watch?v=v${n}`, title, `Artista ${n}`);
}

function addEntry(playlist: string, sectionId: string, n: number, position: number, group: string | null, label: string | null) {
  db()
    .prepare("INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label) VALUES (?, ?, ?, ?, ?, ?)")
    .run(playlist, sectionId, song(n), position, group, label);
}

function downloaded(...ns: number[]) {
  nodeFs.mkdirSync(audioDir, { recursive: true });
  for (const n of ns) nodeFs.writeFileSync(nodePath.join(audioDir, `${song(n)}.m4a`), "x");
}

/**
 * Service P1 ("Culto de domingo", 20 Dec 2026 09:00–11:00 at UTC-3):
 * Louvor [1, 2] at positions 1–2, "Solo" [3] at 3, Outras [4, 1] at 4–5.
 * Song 9's row names a song the cache lacks. Service P2 has one row.
 */
function seed() {
  const d = db();
  for (const t of ["playlist_songs", "song_groups", "playlists", "groups", "songs"]) d.prepare(`DELETE FROM ${t}`).run();
  d.prepare("INSERT INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, '')").run(LOUVOR, ORG, "Louvor", 1);
  d.prepare("INSERT INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, '')").run(KIDS, ORG, "Infantil", 4);
  const service = d.prepare("INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, '', '')");
  service.run(P1, ORG, "Culto de domingo", "2026-12-20T12:00:00.000Z", "2026-12-20T14:00:00.000Z");
  service.run(P2, ORG, "Culto de quarta", "2026-12-23T22:00:00.000Z", "2026-12-23T23:30:00.000Z");
  addSong(1, "Grande é o Senhor");
  addSong(2, "Porque Ele vive");
  addSong(3, "Ao único");
  addSong(4, "Tu és fiel");
  addSong(5, "Bondade de Deus");
  addEntry(P1, SA, 1, 1, LOUVOR, null);
  addEntry(P1, SA, 2, 2, LOUVOR, null);
  addEntry(P1, SB, 3, 3, null, "Solo");
  addEntry(P1, SC, 4, 4, null, null);
  addEntry(P1, SC, 1, 5, null, null);
  // The cache enforces its links; a row naming an unknown song is written past them.
  d.pragma("foreign_keys = OFF");
  addEntry(P1, SC, 9, 6, null, null);
  d.pragma("foreign_keys = ON");
  addEntry(P2, SA, 5, 1, LOUVOR, null);
  d.prepare("INSERT INTO song_groups (song_id, group_id) VALUES (?, ?)").run(song(2), LOUVOR);
}

beforeEach(() => {
  routeHostCalls();
  seed();
  nodeFs.rmSync(audioDir, { recursive: true, force: true });
  hold = null;
  localStorage.clear();
  localStorage.setItem(ORG_ID_KEY, ORG);
  useOnlineStore.setState({ online: true });
  usePlayedStore.setState({ playedByPlaylist: {} });
  usePlayerStore.setState({ currentSong: null, currentPlaylist: null, playlistSongs: [], playlistPosition: null, isPlaying: false });
  useDownloadQueue.setState({ byId: {}, enqueue: realEnqueue });
  vi.mocked(syncOrg).mockReset().mockResolvedValue(undefined);
  vi.mocked(loadAndPlay).mockClear();
  for (const fn of [remote.addSongToPlaylist, remote.removeSongFromPlaylist, remote.renamePlaylistSection, remote.deletePlaylistSection, remote.deletePlaylist, remote.updatePlaylist]) {
    vi.mocked(fn).mockReset().mockResolvedValue({ data: { ok: true }, error: null });
  }
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function open(path = `/services/${P1}`) {
  const router = createMemoryRouter(
    [
      { path: "/services/:id", element: <PlaylistDetail /> },
      { path: "/services", element: <p>lista de cultos</p> },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

/** Lets host calls, loads and lookups settle. */
async function settle(rounds = 12) {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

const blocks = () => [...document.querySelectorAll<HTMLElement>(".section-block")];
const sectionShape = () =>
  blocks().map((b) => ({
    label: b.querySelector(".section-label")?.textContent ?? b.querySelector("input")?.value,
    count: b.querySelector(".section-count")?.textContent,
    rows: [...b.querySelectorAll<HTMLElement>(".song-row")].map(
      (r) => `${r.querySelector(".song-number")?.textContent || "✓"} ${r.querySelector(".song-title")?.textContent}`,
    ),
  }));
const block = (label: string) => blocks().find((b) => b.querySelector(".section-label")?.textContent === label)!;
const header = (label: string) => block(label).querySelector<HTMLElement>(".section-header")!;
const banner = () => document.querySelector(".missing-banner");

async function openSectionMenu(label: string) {
  fireEvent.click(within(header(label)).getByRole("button", { name: "Mais ações" }));
  await settle(1);
}

describe("loading a service", () => {
  it("shows the header and the sections in order, played rows first with a tick, without rows whose song is unknown", async () => {
    usePlayedStore.getState().markPlayed(P1, song(2));
    usePlayedStore.getState().markPlayed(P1, song(4));
    open();
    await settle();

    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de domingo");
    expect(document.querySelector(".service-when")?.textContent).toMatch(/^Domingo, 20 de dez · \d\dh00 – \d\dh00 · 5 músicas$/);
    expect(sectionShape()).toEqual([
      { label: "Louvor", count: "2 músicas", rows: ["✓ Porque Ele vive", "3 Grande é o Senhor"] },
      // Numbers run over the whole service, after the two played rows.
      { label: "Solo", count: "1 música", rows: ["4 Ao único"] },
      // Song 1 is also in Louvor; song 9's row is gone.
      { label: "Outras", count: "2 músicas", rows: ["✓ Tu és fiel", "5 Grande é o Senhor"] },
    ]);
    expect(screen.getByRole("button", { name: "Tocar tudo" })).toBeInTheDocument();
  });

  it("a service missing from the cache sends the user to the list", async () => {
    open("/services/0b000000-0000-4000-8000-00000000dead");
    await settle();
    expect(screen.getByText("lista de cultos")).toBeInTheDocument();
  });

  it("a service without songs has no Tocar tudo and no banner", async () => {
    db().prepare("DELETE FROM playlist_songs WHERE playlist_id = ?").run(P1);
    open();
    await settle();
    expect(screen.getByText(/· 0 músicas$/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Tocar tudo" })).toBeNull();
    expect(banner()).toBeNull();
  });

  it("when loads overlap, only the newest shows: a switch of service is not undone by the first one's late answer", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    // The first service's entries read waits until after the switch.
    hold = (call) => (call.cmd === "db.select" && String(call.args["query"]).includes("playlist_songs") && (call.args["values"] as unknown[])[0] === P1 ? gate : null);
    const router = open();
    await settle();
    await act(async () => void (await router.navigate(`/services/${P2}`)));
    await settle();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de quarta");
    hold = null;
    release();
    await settle();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de quarta");
    expect(sectionShape()).toEqual([{ label: "Louvor", count: "1 música", rows: ["1 Bondade de Deus"] }]);
  });
});

describe("a service read ahead (today's card)", () => {
  const serviceReads = () => host.calls.filter((c) => c.cmd === "db.select").length;
  // A write through the cache's handle: every read ahead is out of date after it.
  const renameThroughCache = async (title: string) =>
    (await getDb()).execute("UPDATE songs SET title = ? WHERE id = ?", [title, song(3)]);
  afterEach(() => renameThroughCache("Ao único"));

  it("draws the editor, Tocar tudo ready, in its first render, with no read of its own", async () => {
    readServiceAhead(P1, ORG);
    await settle();
    const before = serviceReads();
    act(() => void open());
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de domingo");
    expect(screen.getByRole("button", { name: "Tocar tudo" })).toBeEnabled();
    await settle();
    expect(serviceReads()).toBe(before);
    expect(sectionShape().map((s) => s.rows.length)).toEqual([2, 1, 2]);
  });

  it.each([
    ["the cache was written after it", async () => {
      readServiceAhead(P1, ORG);
      await settle();
      await renameThroughCache("Ao único (ao vivo)");
    }],
    ["it was written while it was read", async () => {
      // The songs are read before the write, the ministries after it.
      hold = (call) =>
        call.cmd === "db.select" && String(call.args["query"]).includes("color_index")
          ? renameThroughCache("Ao único (ao vivo)").then(() => void (hold = null))
          : null;
      readServiceAhead(P1, ORG);
      await settle();
    }],
  ])("is not used when %s: the editor reads what the cache holds", async (_name, arrange) => {
    await arrange();
    open();
    await settle();
    expect(block("Solo").textContent).toContain("Ao único (ao vivo)");
  });

  it("of another service is not shown", async () => {
    readServiceAhead(P2, ORG);
    await settle();
    open();
    await settle();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de domingo");
  });
});

describe("the missing-downloads banner", () => {
  const entry = (state: QueueEntry["state"]): QueueEntry => ({ state, progress: 0, youtubeUrl: "u", lane: "hand" });

  it("counts songs without audio once each, follows the queue's states, and queues the missing ones in shown order", async () => {
    downloaded(3);
    usePlayedStore.getState().markPlayed(P1, song(4));
    const enqueue = vi.fn();
    useDownloadQueue.setState({ enqueue });
    open();
    await settle();
    // Songs 1 (in two sections), 2 and 4 lack audio.
    expect(banner()).toHaveTextContent("3 músicas precisam ser baixadas");
    expect(banner()).toHaveTextContent("Sem o áudio local elas não podem tocar no culto");

    act(() => useDownloadQueue.setState({ byId: { [song(1)]: entry("queued"), [song(2)]: entry("downloading") } }));
    expect(banner()).toHaveTextContent("1 música precisa ser baixada");
    expect(within(banner() as HTMLElement).getByRole("button")).toHaveTextContent("Baixar música");

    // A failed download counts again.
    act(() => useDownloadQueue.setState({ byId: { [song(1)]: entry("error"), [song(2)]: entry("downloading") } }));
    expect(banner()).toHaveTextContent("2 músicas precisam ser baixadas");
    fireEvent.click(within(banner() as HTMLElement).getByRole("button", { name: /Baixar todas/ }));
    // Played song 4 leads the shown order; song 2 is on its way already.
    expect(enqueue.mock.calls).toEqual([
      [song(4), "https://www.youtube.com/watch?v=v4"],
      [song(1), "https://www.youtube.com/watch?v=v1"],
    ]);
  });

  it("shrinks when a download completes and grows back when one is cancelled", async () => {
    open();
    await settle();
    expect(banner()).toHaveTextContent("4 músicas precisam ser baixadas");
    // A finished download reports its file before the queue lets go of the song.
    downloaded(1);
    act(() => reportAudioChange({ kind: "written", songId: song(1) }));
    expect(banner()).toHaveTextContent("3 músicas precisam ser baixadas");
    await settle();
    nodeFs.rmSync(nodePath.join(audioDir, `${song(1)}.m4a`));
    act(() => {
      for (const listener of useDownloadQueue.getState().onCanceled) listener(song(1));
    });
    await settle();
    expect(banner()).toHaveTextContent("4 músicas precisam ser baixadas");
  });

  it("the download button is disabled offline", async () => {
    useOnlineStore.setState({ online: false });
    open();
    await settle();
    const button = within(banner() as HTMLElement).getByRole("button");
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute("title", "Sem conexão");
  });
});

describe("changes to the arrangement", () => {
  it("removing a row sends that section's row, syncs and reloads what the sync left", async () => {
    open();
    await settle();
    vi.mocked(syncOrg).mockImplementation(async () => {
      db().prepare("DELETE FROM playlist_songs WHERE section_id = ? AND song_id = ?").run(SC, song(1));
    });
    const row = block("Outras").querySelectorAll<HTMLElement>(".song-row")[1]!;
    fireEvent.click(within(row).getByRole("button", { name: "Mais ações" }));
    await settle(1);
    fireEvent.click(screen.getByRole("menuitem", { name: "Remover deste culto" }));
    await settle();
    expect(remote.removeSongFromPlaylist).toHaveBeenCalledWith(P1, SC, song(1));
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(sectionShape()[2]!.rows).toEqual(["4 Tu és fiel"]);
    // The same song in Louvor stays.
    expect(sectionShape()[0]!.rows).toEqual(["1 Grande é o Senhor", "2 Porque Ele vive"]);
  });

  it.each([
    { name: "a refusal", answer: { data: { ok: false, error: "forbidden" }, error: null } },
    { name: "a failed request", answer: { data: null, error: { code: "", message: "rede" } } },
  ])("after $name of a section's deletion nothing is synced and nothing changes", async ({ answer }) => {
    vi.mocked(remote.deletePlaylistSection).mockResolvedValue(answer as never);
    vi.spyOn(console, "error").mockImplementation(() => {});
    open();
    await settle();
    const before = sectionShape();
    await openSectionMenu("Solo");
    fireEvent.click(screen.getByRole("menuitem", { name: "Remover seção" }));
    expect(screen.getByText("Remover esta seção e suas músicas?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Remover" }));
    await settle();
    expect(remote.deletePlaylistSection).toHaveBeenCalledWith(P1, SB);
    expect(syncOrg).not.toHaveBeenCalled();
    expect(sectionShape()).toEqual(before);
    expect(screen.queryByText(/permissão/)).toBeNull();
  });

  it("offline, removing and renaming saved sections send nothing", async () => {
    useOnlineStore.setState({ online: false });
    open();
    await settle();
    await openSectionMenu("Solo");
    fireEvent.click(screen.getByRole("menuitem", { name: "Renomear" }));
    const field = screen.getByRole("textbox", { name: "Nome da seção" });
    fireEvent.change(field, { target: { value: "Dueto" } });
    fireEvent.blur(field);
    await openSectionMenu("Solo");
    fireEvent.click(screen.getByRole("menuitem", { name: "Remover seção" }));
    fireEvent.click(screen.getByRole("button", { name: "Remover" }));
    await settle();
    expect(remote.renamePlaylistSection).not.toHaveBeenCalled();
    expect(remote.deletePlaylistSection).not.toHaveBeenCalled();
  });

  it.each([
    { name: "a new name, trimmed, on Enter", typed: "  Dueto  ", key: "Enter", sent: "Dueto" },
    { name: "the same name", typed: "Solo", key: "Enter", sent: null },
    { name: "blanks", typed: "   ", key: "Enter", sent: null },
    { name: "Escape", typed: "Dueto", key: "Escape", sent: null },
  ])("renaming a free-named section: $name", async ({ typed, key, sent }) => {
    open();
    await settle();
    await openSectionMenu("Solo");
    fireEvent.click(screen.getByRole("menuitem", { name: "Renomear" }));
    const field = screen.getByRole("textbox", { name: "Nome da seção" });
    expect(field).toHaveValue("Solo");
    expect(field).toHaveFocus();
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key });
    await settle();
    expect(screen.queryByRole("textbox", { name: "Nome da seção" })).toBeNull();
    if (sent) expect(remote.renamePlaylistSection).toHaveBeenCalledWith(P1, SB, sent);
    else expect(remote.renamePlaylistSection).not.toHaveBeenCalled();
  });

  it("only free-named sections offer Renomear", async () => {
    open();
    await settle();
    await openSectionMenu("Louvor");
    expect(screen.queryByRole("menuitem", { name: "Renomear" })).toBeNull();
    expect(screen.getByRole("menuitem", { name: "Remover seção" })).toBeInTheDocument();
  });
});

describe("unsaved sections", () => {
  async function newAvulso(name: string) {
    fireEvent.click(screen.getAllByRole("button", { name: "Adicionar seção" })[0]!);
    await settle();
    fireEvent.click(screen.getByRole("tab", { name: "Avulso" }));
    const field = screen.getByPlaceholderText("Ex.: Cantora Maria, Solo Pastor João…");
    expect(screen.getByRole("button", { name: "Criar seção" })).toBeDisabled();
    fireEvent.change(field, { target: { value: name } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.submit(field.closest("form")!);
    await settle();
  }

  it("a free-named section opens trimmed and empty after the saved ones; it cannot move or play", async () => {
    open();
    await settle();
    await newAvulso("  Solo Pastor  ");
    expect(screen.queryByRole("dialog")).toBeNull();
    const last = blocks().at(-1)!;
    expect(last.querySelector(".section-label")).toHaveTextContent(/^Solo Pastor$/);
    expect(last.querySelector(".section-count")).toHaveTextContent("0 músicas · vazia");
    expect(within(last).getByRole("button", { name: "Mover seção" })).toBeDisabled();
    expect(within(last).getByRole("button", { name: "Mover seção" })).toHaveAttribute("title", "Adicione uma música para mover");
    expect(within(last).getByRole("button", { name: "Tocar" })).toBeDisabled();
    expect(within(last).getByRole("button", { name: "Tocar" })).toHaveAttribute("title", "Adicione uma música primeiro");
    expect(blocks()).toHaveLength(4);
  });

  it("a ministry's section is made from the Ministério tab; the dialog lists ministries by name", async () => {
    open();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Adicionar seção" })[1]!);
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("tab", { name: "Ministério" })).toHaveAttribute("aria-selected", "true");
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent).filter((t) => t === "Infantil" || t === "Louvor")).toEqual(["Infantil", "Louvor"]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Infantil" }));
    await settle();
    expect(blocks().at(-1)!.querySelector(".section-label")).toHaveTextContent("Infantil");
    expect(remote.addSongToPlaylist).not.toHaveBeenCalled();
  });

  it("renaming an unsaved section renames it on screen only; removing it works offline", async () => {
    open();
    await settle();
    await newAvulso("Solo 2");
    await openSectionMenu("Solo 2");
    fireEvent.click(screen.getByRole("menuitem", { name: "Renomear" }));
    const field = screen.getByRole("textbox", { name: "Nome da seção" });
    fireEvent.change(field, { target: { value: "Dueto" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(remote.renamePlaylistSection).not.toHaveBeenCalled();
    expect(block("Dueto")).toBeDefined();

    useOnlineStore.setState({ online: false });
    await openSectionMenu("Dueto");
    fireEvent.click(screen.getByRole("menuitem", { name: "Remover seção" }));
    fireEvent.click(screen.getByRole("button", { name: "Remover" }));
    await settle();
    expect(blocks()).toHaveLength(3);
    expect(remote.deletePlaylistSection).not.toHaveBeenCalled();
  });

  it("belong to their service: switching to another service drops them", async () => {
    const router = open();
    await settle();
    await newAvulso("Ofertório");
    await act(async () => void (await router.navigate(`/services/${P2}`)));
    await settle();
    expect(sectionShape().map((s) => s.label)).toEqual(["Louvor"]);
    await act(async () => void (await router.navigate(`/services/${P1}`)));
    await settle();
    expect(sectionShape().map((s) => s.label)).toEqual(["Louvor", "Solo", "Outras"]);
  });

  it("the first song added saves the section: it sends the new section's id and label and turns into a saved one", async () => {
    open();
    await settle();
    await newAvulso("Ofertório");
    const draft = blocks().at(-1)!;
    const draftId = draft.getAttribute("data-section-id")!;
    vi.mocked(remote.addSongToPlaylist).mockImplementation(async () => {
      addEntry(P1, draftId, 5, 7, null, "Ofertório");
      return { data: { ok: true }, error: null };
    });
    fireEvent.click(within(draft).getByRole("button", { name: "Adicionar música" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Bondade de Deus/ }));
    await settle();
    expect(remote.addSongToPlaylist).toHaveBeenCalledWith(P1, song(5), draftId, { groupId: null, label: "Ofertório" });
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    const saved = blocks().at(-1)!;
    expect(saved.getAttribute("data-section-id")).toBe(draftId);
    expect(saved.querySelector(".section-count")).toHaveTextContent(/^1 música$/);
    expect(blocks()).toHaveLength(4);
  });
});

describe("the add-song dialog", () => {
  async function openFor(label: string) {
    open();
    await settle();
    fireEvent.click(within(block(label)).getByRole("button", { name: "Adicionar música" }));
    await settle();
    return screen.getByRole("dialog");
  }
  const listed = (dialog: HTMLElement) => [...dialog.querySelectorAll(".add-song-title")].map((t) => t.textContent);

  it("a ministry's section starts with that ministry's songs; the link shows all, by title; the search narrows by title or artist", async () => {
    const dialog = await openFor("Louvor");
    expect(listed(dialog)).toEqual(["Porque Ele vive"]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Mostrar todas as músicas" }));
    expect(listed(dialog)).toEqual(["Ao único", "Bondade de Deus", "Grande é o Senhor", "Porque Ele vive", "Tu és fiel"]);
    expect(within(dialog).getByRole("button", { name: "Mostrar apenas deste ministério" })).toBeInTheDocument();
    fireEvent.change(within(dialog).getByPlaceholderText("Buscar por título ou artista…"), { target: { value: " ARTISTA 4 " } });
    expect(listed(dialog)).toEqual(["Tu és fiel"]);
    fireEvent.change(within(dialog).getByPlaceholderText("Buscar por título ou artista…"), { target: { value: "nada disso" } });
    expect(within(dialog).getByText("Nenhuma música encontrada.")).toBeInTheDocument();
  });

  it("adding to Outras passes what its rows hold: no ministry and no label", async () => {
    const dialog = await openFor("Outras");
    expect(within(dialog).queryByText("Mostrar todas as músicas")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: /Bondade de Deus/ }));
    await settle();
    expect(remote.addSongToPlaylist).toHaveBeenCalledWith(P1, song(5), SC, { groupId: null, label: null });
    expect(within(dialog).getByRole("button", { name: /Bondade de Deus/ })).toBeDisabled();
  });

  it.each([
    { name: "already in the section", answer: { data: { ok: false, error: "already_in_section" }, error: null }, text: "Essa música já está nesta seção." },
    { name: "forbidden", answer: { data: { ok: false, error: "forbidden" }, error: null }, text: "Você não tem permissão para editar este culto." },
    { name: "another refusal", answer: { data: { ok: false, error: "not_found" }, error: null }, text: "Não foi possível adicionar." },
    { name: "a failed request", answer: { data: null, error: { code: "", message: "rede" } }, text: "Não foi possível adicionar." },
  ])("$name shows its sentence and syncs nothing", async ({ answer, text }) => {
    vi.mocked(remote.addSongToPlaylist).mockResolvedValue(answer as never);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const dialog = await openFor("Solo");
    fireEvent.click(within(dialog).getByRole("button", { name: /Grande é o Senhor/ }));
    await settle();
    expect(within(dialog).getByRole("alert")).toHaveTextContent(text);
    expect(syncOrg).not.toHaveBeenCalled();
    // The row can be chosen again.
    expect(within(dialog).getByRole("button", { name: /Grande é o Senhor/ })).toBeEnabled();
  });

  it("one addition at a time: while one runs the other rows cannot be chosen", async () => {
    let answer!: () => void;
    vi.mocked(remote.addSongToPlaylist).mockImplementation(
      () => new Promise((r) => (answer = () => r({ data: { ok: true }, error: null }))),
    );
    const dialog = await openFor("Solo");
    fireEvent.click(within(dialog).getByRole("button", { name: /Grande é o Senhor/ }));
    fireEvent.click(within(dialog).getByRole("button", { name: /Tu és fiel/ }));
    await settle(1);
    expect(within(dialog).getByRole("button", { name: /Tu és fiel/ })).toBeDisabled();
    await act(async () => answer());
    await settle();
    expect(remote.addSongToPlaylist).toHaveBeenCalledTimes(1);
    expect(within(dialog).getByRole("button", { name: /Tu és fiel/ })).toBeEnabled();
  });

  it("offline a press says why and sends nothing", async () => {
    const dialog = await openFor("Solo");
    act(() => useOnlineStore.setState({ online: false }));
    const row = within(dialog).getByRole("button", { name: /Tu és fiel/ });
    expect(row).toHaveAttribute("title", "Sem conexão");
    fireEvent.click(row);
    await settle();
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Sem conexão. Conecte-se à internet pra adicionar músicas ao culto.");
    expect(remote.addSongToPlaylist).not.toHaveBeenCalled();
  });
});

describe("moving by dragging", () => {
  const press = (grip: Element) => fireEvent.mouseDown(grip, { button: 0 });
  const moveTo = (y: number) => fireEvent.mouseMove(window, { clientY: y });
  const row = (label: string, title: string) =>
    [...block(label).querySelectorAll<HTMLElement>(".song-row")].find((r) => r.textContent?.includes(title))!;

  it("a song dropped on another section's first row is sent there, then the sync and a reload show the backend's order", async () => {
    const steps: string[] = [];
    vi.mocked(syncOrg).mockImplementation(async () => void steps.push("sync"));
    // The backend puts song 3 first in Louvor and renumbers.
    vi.mocked(remote.movePlaylistSong).mockImplementation(async () => {
      steps.push("move");
      db().prepare("DELETE FROM playlist_songs WHERE playlist_id = ? AND section_id = ?").run(P1, SB);
      db().prepare("UPDATE playlist_songs SET position = position + 1 WHERE playlist_id = ? AND position < 3").run(P1);
      addEntry(P1, SA, 3, 1, LOUVOR, null);
      return { data: null, error: null };
    });
    open();
    await settle();
    layOutMoveMarks();

    press(row("Solo", "Ao único").querySelector(".song-row-grip")!);
    expect(row("Solo", "Ao único")).toHaveClass("dragged");
    const first = row("Louvor", "Grande é o Senhor").getBoundingClientRect();
    moveTo(first.top + 5);
    expect(row("Louvor", "Grande é o Senhor").querySelector(".move-row-gap")).toHaveAttribute("data-active");
    fireEvent.mouseUp(window);
    await settle();

    expect(remote.movePlaylistSong).toHaveBeenCalledWith(P1, song(3), SB, SA, 1);
    expect(steps).toEqual(["move", "sync"]);
    expect(sectionShape().map((s) => [s.label, s.rows])).toEqual([
      ["Louvor", ["1 Ao único", "2 Grande é o Senhor", "3 Porque Ele vive"]],
      ["Outras", ["4 Tu és fiel", "5 Grande é o Senhor"]],
    ]);
  });

  it("a section dropped above the first is sent to place 1; a refused move still syncs and reloads", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.mocked(remote.movePlaylistSection).mockResolvedValue({ data: null, error: { code: "", message: "Failed to fetch" } });
    open();
    await settle();
    layOutMoveMarks();
    // What the sync brings in shows after the reload.
    vi.mocked(syncOrg).mockImplementation(async () => {
      db().prepare("UPDATE playlist_songs SET section_label = 'Solo da Ana' WHERE section_id = ?").run(SB);
    });

    press(block("Outras").querySelector(".section-grip")!);
    expect(block("Outras")).toHaveClass("dragged");
    moveTo(-10);
    expect(document.querySelector(".move-section-line[data-active]")?.nextElementSibling).toBe(block("Louvor"));
    fireEvent.mouseUp(window);
    await settle();

    expect(remote.movePlaylistSection).toHaveBeenCalledWith(P1, SC, 1, null);
    expect(console.error).toHaveBeenCalledWith("[PlaylistDetail] move_playlist_section error:", expect.anything());
    expect(sectionShape().map((s) => s.label)).toEqual(["Louvor", "Solo da Ana", "Outras"]);
    expect(document.querySelector(".dragged")).toBeNull();
  });
});

describe("moving from the keyboard", () => {
  const rowOf = (label: string, title: string) =>
    [...block(label).querySelectorAll<HTMLElement>(".song-row")].find((r) => r.querySelector(".song-title")?.textContent === title)!;
  async function openRowMenu(label: string, title: string) {
    fireEvent.click(within(rowOf(label, title)).getByRole("button", { name: "Mais ações" }));
    await settle(1);
  }
  const entry = (name: string) => screen.getByRole("menuitem", { name });

  beforeEach(() => {
    for (const fn of [remote.movePlaylistSong, remote.movePlaylistSection]) vi.mocked(fn).mockReset().mockResolvedValue({ data: { ok: true }, error: null });
  });

  // Louvor [1, 2], Solo [3], Outras [4, 1]: each entry sends what the drop on the same place would.
  it.each([
    { name: "song 2 up in Louvor", row: ["Louvor", "Porque Ele vive"], entry: "Mover para cima", sends: [P1, song(2), SA, SA, 1] },
    { name: "song 1 down in Louvor", row: ["Louvor", "Grande é o Senhor"], entry: "Mover para baixo", sends: [P1, song(1), SA, SA, 2] },
    { name: "song 4 down in Outras", row: ["Outras", "Tu és fiel"], entry: "Mover para baixo", sends: [P1, song(4), SC, SC, 5] },
  ])("$name: move_playlist_song, then the sync and the reload", async ({ row, entry: name, sends }) => {
    open();
    await settle();
    await openRowMenu(row[0]!, row[1]!);
    fireEvent.click(entry(name));
    await settle();
    expect(remote.movePlaylistSong).toHaveBeenCalledWith(...sends);
    expect(syncOrg).toHaveBeenCalledWith(ORG);
  });

  it("the ends are off, and a played row has no move entries", async () => {
    usePlayedStore.getState().markPlayed(P1, song(3));
    open();
    await settle();
    await openRowMenu("Louvor", "Grande é o Senhor");
    expect(entry("Mover para cima")).toBeDisabled();
    expect(entry("Mover para baixo")).toBeEnabled();
    fireEvent.keyDown(document, { key: "Escape" });
    await openRowMenu("Louvor", "Porque Ele vive");
    expect(entry("Mover para baixo")).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    await openRowMenu("Solo", "Ao único");
    expect(screen.queryByRole("menuitem", { name: "Mover para cima" })).toBeNull();
    expect(screen.queryByRole("menuitem", { name: "Mover para a seção…" })).toBeNull();
  });

  it("Mover para a seção… offers the other sections, not one that holds the song, and lands at its end; focus comes back to the moved row", async () => {
    // The backend moves song 3 to the end of Outras.
    vi.mocked(remote.movePlaylistSong).mockImplementation(async () => {
      db().prepare("DELETE FROM playlist_songs WHERE playlist_id = ? AND section_id = ?").run(P1, SB);
      db().prepare("UPDATE playlist_songs SET position = position - 1 WHERE playlist_id = ? AND position > 3").run(P1);
      addEntry(P1, SC, 3, 6, null, null);
      return { data: { ok: true }, error: null };
    });
    open();
    await settle();
    await openRowMenu("Louvor", "Grande é o Senhor");
    fireEvent.click(entry("Mover para a seção…"));
    expect(screen.getByRole("group", { name: "Mover para a seção" })).toBeInTheDocument();
    expect(entry("Solo")).toBeEnabled();
    expect(entry("Outras")).toBeDisabled();
    expect(entry("Outras")).toHaveAttribute("title", "Essa música já está nesta seção.");
    fireEvent.click(within(screen.getByRole("menu")).getByRole("button", { name: "Voltar" }));
    expect(entry("Mover para a seção…")).toHaveFocus();
    fireEvent.keyDown(document, { key: "Escape" });

    await openRowMenu("Solo", "Ao único");
    fireEvent.click(entry("Mover para a seção…"));
    fireEvent.click(entry("Outras"));
    await settle();
    expect(remote.movePlaylistSong).toHaveBeenCalledWith(P1, song(3), SB, SC, 5);
    expect(sectionShape().map((s) => s.label)).toEqual(["Louvor", "Outras"]);
    expect(within(rowOf("Outras", "Ao único")).getByRole("button", { name: "Mais ações" })).toHaveFocus();
  });

  it("sections step up and down with move_playlist_section; the ends are off", async () => {
    open();
    await settle();
    await openSectionMenu("Louvor");
    expect(entry("Mover para cima")).toBeDisabled();
    fireEvent.click(entry("Mover para baixo"));
    await settle();
    expect(remote.movePlaylistSection).toHaveBeenLastCalledWith(P1, SA, 2, null);
    await openSectionMenu("Outras");
    expect(entry("Mover para baixo")).toBeDisabled();
    fireEvent.click(entry("Mover para cima"));
    await settle();
    expect(remote.movePlaylistSection).toHaveBeenLastCalledWith(P1, SC, 2, null);
    expect(syncOrg).toHaveBeenCalledTimes(2);
  });

  it("while a move is on its way the move entries wait; offline they are off and say why", async () => {
    let answer: (v: { data: { ok: true }; error: null }) => void = () => {};
    vi.mocked(remote.movePlaylistSong).mockImplementation(() => new Promise((r) => (answer = r)));
    open();
    await settle();
    await openRowMenu("Louvor", "Grande é o Senhor");
    fireEvent.click(entry("Mover para baixo"));
    await settle(2);
    await openRowMenu("Outras", "Tu és fiel");
    expect(entry("Mover para baixo")).toBeDisabled();
    expect(entry("Mover para baixo")).toHaveAttribute("title", "Aguarde…");
    fireEvent.keyDown(document, { key: "Escape" });
    answer({ data: { ok: true }, error: null });
    await settle();
    await openRowMenu("Outras", "Tu és fiel");
    expect(entry("Mover para baixo")).toBeEnabled();
    fireEvent.keyDown(document, { key: "Escape" });

    act(() => useOnlineStore.setState({ online: false }));
    await openRowMenu("Outras", "Tu és fiel");
    expect(entry("Mover para baixo")).toBeDisabled();
    expect(entry("Mover para baixo")).toHaveAttribute("title", "Sem conexão");
    expect(entry("Mover para a seção…")).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    await openSectionMenu("Solo");
    expect(entry("Mover para cima")).toBeDisabled();
    expect(remote.movePlaylistSong).toHaveBeenCalledTimes(1);
  });
});

describe("playing", () => {
  it("Tocar tudo queues the downloaded songs in service order, not played first, and starts the first", async () => {
    downloaded(1, 3, 4);
    usePlayedStore.getState().markPlayed(P1, song(3));
    open();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Tocar tudo" }));
    await settle();
    const player = usePlayerStore.getState();
    expect(player.playlistSongs.map((s) => s.id)).toEqual([song(1), song(3), song(4), song(1)]);
    expect(player.currentSong?.id).toBe(song(1));
    expect(player.playlistPosition).toBe(0);
    expect(player.currentPlaylist?.id).toBe(P1);
    expect(loadAndPlay).toHaveBeenCalledWith(nodePath.join(audioDir, `${song(1)}.m4a`), expect.anything());
  });

  it("a section's Tocar queues only that section", async () => {
    downloaded(1, 2, 4);
    open();
    await settle();
    fireEvent.click(within(header("Outras")).getByRole("button", { name: "Tocar" }));
    await settle();
    expect(usePlayerStore.getState().playlistSongs.map((s) => s.id)).toEqual([song(4), song(1)]);
  });

  it("a section with no downloaded song plays nothing and warns on the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    open();
    await settle();
    fireEvent.click(within(header("Solo")).getByRole("button", { name: "Tocar" }));
    await settle();
    expect(warn).toHaveBeenCalledWith("[PlaylistDetail] nenhuma música baixada nesta seleção");
    expect(loadAndPlay).not.toHaveBeenCalled();
    expect(usePlayerStore.getState().currentSong).toBeNull();
  });

  it("the played toggle marks the song in every section it sits in and moves its rows first", async () => {
    open();
    await settle();
    const row = block("Outras").querySelectorAll<HTMLElement>(".song-row")[1]!;
    fireEvent.click(within(row).getByRole("button", { name: "Marcar como tocada" }));
    await settle();
    expect(usePlayedStore.getState().isPlayed(P1, song(1))).toBe(true);
    expect(sectionShape().map((s) => s.rows)).toEqual([
      ["✓ Grande é o Senhor", "3 Porque Ele vive"],
      ["4 Ao único"],
      ["✓ Grande é o Senhor", "5 Tu és fiel"],
    ]);
  });
});

describe("the service menu", () => {
  it("Editar culto opens the form with the service's values; after saving the editor shows what the sync brought", async () => {
    open();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Mais ações" })[0]!);
    await settle(1);
    fireEvent.click(screen.getByRole("menuitem", { name: "Editar culto" }));
    await settle(1);
    const dialog = screen.getByRole("dialog", { name: "Editar culto" });
    const name = within(dialog).getByPlaceholderText("Domingo Manhã, Vigília, Ensaio…");
    expect(name).toHaveValue("Culto de domingo");
    vi.mocked(syncOrg).mockImplementation(async () => {
      db().prepare("UPDATE playlists SET name = ? WHERE id = ?").run("Culto de Natal", P1);
    });
    fireEvent.change(name, { target: { value: "Culto de Natal" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Salvar" }));
    await settle();
    expect(remote.updatePlaylist).toHaveBeenCalledWith(P1, expect.objectContaining({ name: "Culto de Natal" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Culto de Natal");
  });
});

describe("deleting the service", () => {
  async function confirmDeletion() {
    const menus = screen.getAllByRole("button", { name: "Mais ações" });
    fireEvent.click(menus[0]!);
    await settle(1);
    fireEvent.click(screen.getByRole("menuitem", { name: "Excluir culto" }));
    expect(screen.getByText("Excluir este culto e todas suas seções?")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Excluir" }));
  }

  it("removes the local copy and leaves the editor even when the sync fails", async () => {
    vi.mocked(syncOrg).mockRejectedValue(new Error("sem rede"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const router = open();
    await settle();
    await confirmDeletion();
    await settle();
    expect(remote.deletePlaylist).toHaveBeenCalledWith(P1);
    expect(router.state.location.pathname).toBe("/services");
    expect(db().prepare("SELECT COUNT(*) AS n FROM playlists WHERE id = ?").get(P1)).toEqual({ n: 0 });
    expect(db().prepare("SELECT COUNT(*) AS n FROM playlist_songs WHERE playlist_id = ?").get(P1)).toEqual({ n: 0 });
    expect(error).toHaveBeenCalledWith("[PlaylistDetail] sincronização falhou:", expect.any(Error));
  });

  it.each([
    { name: "forbidden", answer: { data: { ok: false, error: "forbidden" }, error: null } },
    { name: "a failed request", answer: { data: null, error: { code: "", message: "rede" } } },
  ])("$name: logged, the service stays, nothing is shown", async ({ answer }) => {
    vi.mocked(remote.deletePlaylist).mockResolvedValue(answer as never);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const router = open();
    await settle();
    await confirmDeletion();
    await settle();
    expect(router.state.location.pathname).toBe(`/services/${P1}`);
    expect(error).toHaveBeenCalled();
    expect(db().prepare("SELECT COUNT(*) AS n FROM playlists WHERE id = ?").get(P1)).toEqual({ n: 1 });
    expect(syncOrg).not.toHaveBeenCalled();
    expect(screen.queryByText(/Sem permissão|Não foi possível/)).toBeNull();
  });

  it("offline the confirmed deletion sends nothing", async () => {
    useOnlineStore.setState({ online: false });
    open();
    await settle();
    await confirmDeletion();
    await settle();
    expect(remote.deletePlaylist).not.toHaveBeenCalled();
  });
});
