import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { deleteSong } from "../data/remote";
import type { Pair, RpcResult } from "../data/remote";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { refreshAudioFolder, useAudioFolder } from "../media/audioFolder";
import { useDownloadQueue } from "../media/downloadQueue";
import { exportSongToMp3 } from "../media/youtube";
import { loadAndPlay, pauseAudio } from "../player/audioEngine";
import { usePlayerStore } from "../player/playerStore";
import { useToastStore } from "../common/toastStore";
import type { HostDouble } from "../test/hostDouble";
import { audioFiles, audioLeft } from "../test/audioFolderFixture";
import { ORG, seedSongs, songRow, useCacheHost } from "../test/libraryFixture";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { DELETE_QUESTION, SongCard } from "./SongCard";
import type { PlaylistContext } from "./SongCard";
import { STALE_LIST_TITLE, deleteSongFromLibrary } from "./songActions";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../player/audioEngine", () => import("../test/fakeAudioEngine"));
vi.mock("../data/remote", async (importActual) => ({
  ...(await importActual<typeof import("../data/remote")>()),
  deleteSong: vi.fn(),
}));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}) }));
vi.mock("../media/youtube", () => ({ exportSongToMp3: vi.fn() }));

const SONG = songRow(1, { title: "Deus é fiel", artist: "Coral", duration_seconds: 3725, song_type: "vs" });
const OTHER = songRow(2);
const DELETE_FAILED = "Não foi possível excluir esta música. Tente novamente.";

const cacheHost = useCacheHost(vi.mocked(invoke), getDb);
let host: HostDouble;

beforeEach(async () => {
  host = cacheHost();
  seedSongs(host.database(), [SONG, OTHER]);
  for (const name of audioLeft(host)) await host.invoke("fs.remove", { path: `${host.dir("AppLocalData")}/audio/${name}` });
  audioFiles(host, [SONG.id, OTHER.id]);
  await refreshAudioFolder();
  localStorage.setItem(ORG_ID_KEY, ORG);
  useOnlineStore.setState({ online: true });
  usePlayerStore.setState({ currentSong: SONG, isPlaying: true, currentPlaylist: null, playlistSongs: [], playlistPosition: null });
  useDownloadQueue.setState({ byId: {} });
  useToastStore.setState({ items: [] });
  useLibraryUiStore.setState({ librarySeed: 0 });
  vi.mocked(syncOrg).mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

const songRows = () => host.database().prepare("SELECT id FROM songs ORDER BY id").all().map((r) => (r as { id: string }).id);
const answer = (pair: Pair<RpcResult>) => vi.mocked(deleteSong).mockResolvedValue(pair);

async function openDeletion() {
  const user = userEvent.setup();
  render(<SongCard song={SONG} onEdit={() => {}} />);
  await user.click(screen.getByRole("button", { name: "Mais ações" }));
  await user.click(screen.getByRole("menuitem", { name: "Excluir da biblioteca" }));
  expect(screen.getByText(DELETE_QUESTION)).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Excluir" }));
  return user;
}

describe("deleting a song from the library", () => {
  it.each([
    { name: "the call fails", pair: { data: null, error: { code: "", message: "rede" } }, message: DELETE_FAILED },
    {
      name: "the backend refuses",
      pair: { data: { ok: false, error: "forbidden" }, error: null },
      message: "Você não tem permissão para excluir músicas desta biblioteca.",
    },
    { name: "the answer is unexpected", pair: { data: { ok: false, error: "boom" }, error: null }, message: DELETE_FAILED },
  ])("when $name: the playing song was stopped before the call, the message stays in the confirmation, nothing else changes", async ({ pair, message }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    answer(pair as Pair<RpcResult>);
    useDownloadQueue.setState({ byId: { [SONG.id]: { state: "queued", progress: 0, youtubeUrl: SONG.youtube_url, lane: "hand" } } });
    await openDeletion();

    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(vi.mocked(pauseAudio).mock.invocationCallOrder[0]).toBeLessThan(vi.mocked(deleteSong).mock.invocationCallOrder[0]!);
    expect(usePlayerStore.getState()).toMatchObject({ currentSong: null, isPlaying: false });
    // The confirmation is open and ready for another try.
    expect(screen.getByRole("button", { name: "Excluir" })).toBeEnabled();
    expect(songRows()).toEqual([SONG.id, OTHER.id].sort());
    expect(audioLeft(host)).toEqual([`${SONG.id}.m4a`, `${OTHER.id}.m4a`].sort());
    expect(useDownloadQueue.getState().byId[SONG.id]?.state).toBe("queued");
    expect(syncOrg).not.toHaveBeenCalled();
    expect(useLibraryUiStore.getState().librarySeed).toBe(0);
  });

  it("of a song another member deleted first: removed here and from the disk without a message", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answer({ data: { ok: false, error: "not_found" }, error: null });
    await openDeletion();

    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(warn).toHaveBeenCalledWith("[SongCard] música já não existia no Supabase");
    expect(songRows()).toEqual([OTHER.id]);
    expect(audioLeft(host)).toEqual([`${OTHER.id}.m4a`]);
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(useLibraryUiStore.getState().librarySeed).toBe(1);
    expect(useToastStore.getState().items).toEqual([]);
  });

  it("before the audio folder's first listing answered: still removes the song's file", async () => {
    useAudioFolder.setState({ files: new Map(), loaded: false });
    answer({ data: { ok: true }, error: null });
    await openDeletion();
    await waitFor(() => expect(songRows()).toEqual([OTHER.id]));
    await waitFor(() => expect(audioLeft(host)).toEqual([`${OTHER.id}.m4a`]));
  });

  it("cancels the song's queued download, and a failing sync afterwards closes the menu with a toast", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    answer({ data: { ok: true }, error: null });
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync failed: 500"));
    const canceled: string[] = [];
    useDownloadQueue.getState().subscribeCanceled((id) => canceled.push(id));
    useDownloadQueue.setState({ byId: { [SONG.id]: { state: "downloading", progress: 0.4, youtubeUrl: SONG.youtube_url, lane: "hand" } } });
    await openDeletion();

    await waitFor(() => expect(useLibraryUiStore.getState().librarySeed).toBe(1));
    expect(canceled).toEqual([SONG.id]);
    expect(useDownloadQueue.getState().byId[SONG.id]).toBeUndefined();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(songRows()).toEqual([OTHER.id]);
    expect(useToastStore.getState().items.map((t) => t.title)).toEqual([STALE_LIST_TITLE]);
    await waitFor(() => expect(audioLeft(host)).toEqual([`${OTHER.id}.m4a`]));
  });

  it("offline: the entry is disabled with Sem conexão, and the deletion itself stops before the player and the backend", async () => {
    const user = userEvent.setup();
    render(<SongCard song={SONG} />);
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    act(() => useOnlineStore.setState({ online: false }));
    expect(screen.getByRole("menuitem", { name: "Excluir da biblioteca" })).toBeDisabled();
    expect(screen.getByRole("menuitem", { name: "Excluir da biblioteca" })).toHaveAttribute("title", "Sem conexão");

    expect(await deleteSongFromLibrary(SONG, true)).toEqual({ ok: false, message: "Sem conexão. Conecte-se à internet pra excluir." });
    expect(pauseAudio).not.toHaveBeenCalled();
    expect(deleteSong).not.toHaveBeenCalled();
    expect(usePlayerStore.getState().currentSong?.id).toBe(SONG.id);
  });
});

describe("the song card", () => {
  const context = (over: Partial<PlaylistContext> = {}): PlaylistContext => ({
    playlist: { id: "p-1", name: "Culto da noite" },
    songs: [OTHER, SONG],
    position: 1,
    number: 2,
    played: false,
    onTogglePlayed: vi.fn(),
    onRemove: vi.fn(),
    ...over,
  });

  it("shows title, type, artist and duration; plays in its service's queue and pauses while it plays", async () => {
    usePlayerStore.setState({ currentSong: null, isPlaying: false });
    const user = userEvent.setup();
    render(<SongCard song={SONG} variant="list" playlistContext={context()} />);
    expect(screen.getByText("Deus é fiel")).toBeInTheDocument();
    expect(screen.getByText("VS")).toBeInTheDocument();
    expect(screen.getByText("Coral")).toBeInTheDocument();
    expect(screen.getByText("1:02:05")).toBeInTheDocument();
    expect(screen.getByText("2")).toBeInTheDocument();

    await user.click(await screen.findByRole("button", { name: "Tocar" }));
    await waitFor(() => expect(usePlayerStore.getState().currentSong?.id).toBe(SONG.id));
    expect(loadAndPlay).toHaveBeenCalledWith(expect.stringContaining(`${SONG.id}.m4a`), expect.anything());
    expect(usePlayerStore.getState()).toMatchObject({ currentPlaylist: { id: "p-1" }, playlistPosition: 1 });

    await user.click(screen.getByRole("button", { name: "Pausar" }));
    expect(pauseAudio).toHaveBeenCalled();
    expect(usePlayerStore.getState().isPlaying).toBe(false);
  });

  it("shows the picture, and the music icon in its place when there is none or it cannot load", async () => {
    const pictured = { ...SONG, thumbnail_url: "https://i.ytimg.com/vi/x/hqdefault.jpg" };
    const { container, rerender } = render(<SongCard song={pictured} />);
    const thumb = () => container.querySelector(".song-thumb")!;
    expect(thumb().querySelector("img")).toHaveAttribute("src", pictured.thumbnail_url);
    expect(thumb().querySelector(".song-thumb-icon")).toBeNull();

    fireEvent.error(thumb().querySelector("img")!);
    expect(thumb().querySelector("img")).toBeNull();
    expect(thumb().querySelector(".song-thumb-icon svg")).not.toBeNull();

    // An edited song with a new picture tries it.
    rerender(<SongCard song={{ ...pictured, thumbnail_url: "https://i.ytimg.com/vi/y/hqdefault.jpg" }} />);
    const img = thumb().querySelector("img");
    expect(img).toHaveAttribute("src", "https://i.ytimg.com/vi/y/hqdefault.jpg");
    // Another song in the card: the same element, with its picture.
    rerender(<SongCard song={{ ...pictured, id: "song-2", thumbnail_url: "https://i.ytimg.com/vi/z/hqdefault.jpg" }} />);
    expect(thumb().querySelector("img")).toBe(img);
    expect(img).toHaveAttribute("src", "https://i.ytimg.com/vi/z/hqdefault.jpg");
    rerender(<SongCard song={{ ...pictured, thumbnail_url: null }} />);
    expect(thumb().querySelector(".song-thumb-icon svg")).not.toBeNull();
  });

  it("in a service: the played mark replaces the number and toggles; a missing file shows the alert look", async () => {
    const user = userEvent.setup();
    const played = context({ played: true });
    const { container, rerender } = render(<SongCard song={SONG} variant="list" playlistContext={played} />);
    expect(container.querySelector(".song-card")).toHaveClass("played");
    expect(screen.queryByText("2")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Desmarcar como tocada" }));
    expect(played.onTogglePlayed).toHaveBeenCalledTimes(1);

    await host.invoke("fs.remove", { path: `${host.dir("AppLocalData")}/audio/${SONG.id}.m4a` });
    await refreshAudioFolder();
    rerender(<SongCard song={SONG} variant="list" playlistContext={context()} />);
    expect(container.querySelector(".song-card")).toHaveClass("missing");
    expect(screen.getByRole("button", { name: "Baixar pro dispositivo" })).toBeInTheDocument();
    // Outside a service a missing file is ordinary.
    rerender(<SongCard song={SONG} />);
    expect(container.querySelector(".song-card")).not.toHaveClass("missing");
  });

  it("before the audio folder's first listing answers: neither a download offer nor the missing look, then the play control", async () => {
    usePlayerStore.setState({ currentSong: null, isPlaying: false });
    useAudioFolder.setState({ files: new Map(), loaded: false });
    const user = userEvent.setup();
    const { container } = render(<SongCard song={SONG} variant="list" playlistContext={context()} />);
    expect(screen.queryByRole("button", { name: "Baixar pro dispositivo" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Tocar" })).toBeNull();
    expect(container.querySelector(".song-card")).not.toHaveClass("missing");
    // Nor the entries of a downloaded song.
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    expect(screen.queryByRole("menuitem", { name: /Apagar do dispositivo/ })).toBeNull();
    await user.keyboard("{Escape}");

    await act(() => refreshAudioFolder());
    expect(screen.getByRole("button", { name: "Tocar" })).toBeInTheDocument();
  });

  it("a finished download shows the completed badge for a moment, then the play control", async () => {
    usePlayerStore.setState({ currentSong: null, isPlaying: false });
    await host.invoke("fs.remove", { path: `${host.dir("AppLocalData")}/audio/${SONG.id}.m4a` });
    await refreshAudioFolder();
    render(<SongCard song={SONG} />);
    expect(screen.getByRole("button", { name: "Baixar pro dispositivo" })).toBeInTheDocument();

    audioFiles(host, [SONG.id]);
    await act(async () => {
      const { reportAudioChange } = await import("../media/audioStore");
      reportAudioChange({ kind: "written", songId: SONG.id });
      for (const l of useDownloadQueue.getState().onCompleted) l(SONG.id);
    });
    expect(screen.getByRole("button", { name: "Download concluído" })).toBeInTheDocument();
    expect(await screen.findByRole("button", { name: "Tocar" }, { timeout: 2000 })).toBeInTheDocument();
  });

  it("menu: entries by situation; removing from the device stops the song and brings the download badge back", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<SongCard song={SONG} playlistContext={context()} />);
    await screen.findByRole("button", { name: "Pausar" });
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    const names = () => within(screen.getByRole("menu")).getAllByRole("menuitem").map((b) => b.textContent);
    expect(names()).toEqual([
      "Exportar como MP3Salva na pasta Downloads",
      "Apagar do dispositivoLibera espaço — pode baixar de novo",
      "Remover deste culto",
    ]);
    await user.keyboard("{Escape}");

    rerender(<SongCard song={SONG} onEdit={() => {}} />);
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    expect(names()).toEqual([
      "Editar",
      "Exportar como MP3Salva na pasta Downloads",
      "Apagar do dispositivoLibera espaço — pode baixar de novo",
      "Excluir da biblioteca",
    ]);
    await user.click(screen.getByRole("menuitem", { name: /Apagar do dispositivo/ }));
    expect(await screen.findByRole("button", { name: "Baixar pro dispositivo" })).toBeInTheDocument();
    expect(pauseAudio).toHaveBeenCalled();
    expect(usePlayerStore.getState().currentSong).toBeNull();
    expect(audioLeft(host)).toEqual([`${OTHER.id}.m4a`]);
  });

  it("removal from the device that fails keeps the song downloaded", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    render(<SongCard song={SONG} />);
    await screen.findByRole("button", { name: "Pausar" });
    const lift = host.failWhen((c) => c.cmd === "fs.remove", "ocupado");
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: /Apagar do dispositivo/ }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("[SongCard] deleteSongFile error:", expect.anything()));
    lift();
    expect(screen.queryByRole("button", { name: "Baixar pro dispositivo" })).toBeNull();
  });

  it.each([
    { name: "succeeds", result: { ok: true, value: "/home/u/Downloads/Deus é fiel.mp3" }, toast: ["success", "MP3 exportado", "/home/u/Downloads/Deus é fiel.mp3"] },
    { name: "fails with a reason", result: { ok: false, error: "ffmpeg saiu" }, toast: ["error", "Falha ao exportar MP3", "ffmpeg saiu"] },
    { name: "fails without one", result: { ok: false, error: "" }, toast: ["error", "Falha ao exportar MP3", "Tente novamente."] },
  ])("export that $name shows its toast", async ({ result, toast }) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.mocked(exportSongToMp3).mockResolvedValue(result as Awaited<ReturnType<typeof exportSongToMp3>>);
    const user = userEvent.setup();
    render(<SongCard song={SONG} />);
    await screen.findByRole("button", { name: "Pausar" });
    await user.click(screen.getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: /Exportar como MP3/ }));
    await waitFor(() => expect(useToastStore.getState().items).toHaveLength(1));
    const item = useToastStore.getState().items[0]!;
    expect([item.kind, item.title, item.body]).toEqual(toast);
    expect(exportSongToMp3).toHaveBeenCalledWith(SONG.id, SONG.title);
  });
});
