import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useOnlineStore } from "../data/online";
import { reorderPlaylistSongs } from "../data/remote";
import { findAudioFile, getAudioPath, isDownloaded } from "../media/audioStore";
import { loadAndPlay, seekAudio } from "./audioEngine";
import { useControlsStore } from "./controlsStore";
import { MiniPlayer } from "./MiniPlayer";
import { HINT_LINE } from "./PlayerExpanded";
import { usePlayedStore } from "./playedStore";
import { usePlayerStore } from "./playerStore";
import type { PlayerSong } from "./types";

vi.mock("../host/core", () => ({ listen: vi.fn(async () => async () => {}) }));
vi.mock("../host/nowPlaying", () => ({ updateNowPlaying: vi.fn(async () => {}) }));
vi.mock("./audioEngine", () => import("../test/fakeAudioEngine"));
vi.mock("../media/audioStore", () => ({ findAudioFile: vi.fn(), getAudioPath: vi.fn(), isDownloaded: vi.fn() }));
vi.mock("../data/remote", () => ({ reorderPlaylistSongs: vi.fn() }));

const song = (n: number, duration: number | null = 190): PlayerSong => ({
  id: `s${n}`,
  title: `Música ${n}`,
  artist: `Artista ${n}`,
  thumbnail_url: null,
  duration_seconds: duration,
});
const Q = [song(0), song(1), song(2), song(3), song(4, null)];
const SERVICE = { id: "p-1", name: "Culto da manhã" };

/** The player in a service, on the queue's song `at`, with the display at 100 of 200 s. */
function playerOn(at: number, queue: PlayerSong[] = Q) {
  usePlayerStore.setState({
    currentSong: queue[at]!,
    currentPlaylist: SERVICE,
    playlistSongs: queue,
    playlistPosition: at,
    isPlaying: true,
    volume: 0.5,
  });
}

function show() {
  const view = render(<MiniPlayer />);
  // The controller resets the display for the new song when it mounts.
  act(() => useControlsStore.setState({ position: 100, duration: 200 }));
  return view;
}

const key = (k: string, init: KeyboardEventInit = {}, target: Element = document.body) =>
  act(() => void fireEvent.keyDown(target, { key: k, ...init }));
const expanded = () => screen.queryByTestId("player-expanded");
const shownQueue = () => [...document.querySelectorAll(".queue-row")].map((r) => r.getAttribute("data-song-id"));

beforeEach(() => {
  usePlayerStore.setState({ currentSong: null, currentPlaylist: null, playlistSongs: [], playlistPosition: null, isPlaying: false, volume: 1 });
  useControlsStore.setState({ repeatMode: "none", autoplay: false, position: 0, duration: 0, muted: false, rememberedVolume: 1 });
  usePlayedStore.setState({ playedByPlaylist: {} });
  useOnlineStore.setState({ online: true });
  vi.mocked(isDownloaded).mockResolvedValue(true);
  vi.mocked(getAudioPath).mockImplementation(async (id) => `/audio/${id}.m4a`);
  vi.mocked(findAudioFile).mockImplementation(async (id) => `/audio/${id}.m4a`);
  vi.mocked(reorderPlaylistSongs).mockResolvedValue({ data: null, error: null });
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

describe("mini player bar", () => {
  it("draws nothing without a song, and its controls in order with their hover titles", () => {
    const view = render(<MiniPlayer />);
    expect(view.container.querySelector(".mini-player")).toBeNull();
    expect(view.container).toHaveTextContent("");
    act(() => playerOn(1));
    expect(screen.getByText("Música 1")).toBeInTheDocument();
    const titles = [...document.querySelectorAll(".mini-controls button")].map((b) => b.getAttribute("title"));
    expect(titles).toEqual(["Reprodução automática (S)", "Anterior (←)", "Play/Pause (Espaço)", "Próxima (→)", "Repetir atual (R)"]);
    // Named in Portuguese without the key hint; the play button says what it will do.
    const names = [...document.querySelectorAll(".mini-player button")].map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["Expandir", "Reprodução automática", "Anterior", "Pausar", "Próxima", "Repetir atual", "Mudo", "Expandir"]);
    act(() => usePlayerStore.setState({ isPlaying: false }));
    expect(screen.getByRole("button", { name: "Tocar" })).toHaveAttribute("title", "Play/Pause (Espaço)");
    fireEvent.click(screen.getByTitle("Repetir atual (R)"));
    expect(screen.getByTitle("Desativar repetição (R)")).toHaveAttribute("aria-pressed", "true");
  });

  it("tells a screen reader politely of each song and of play and pause, not of the position's ticks", () => {
    render(<MiniPlayer />);
    // In place before the first song, so that its arrival is announced.
    const region = screen.getByRole("status");
    expect(region).toHaveAttribute("aria-live", "polite");
    expect(region).toHaveTextContent(/^$/);
    act(() => playerOn(1));
    expect(region).toHaveTextContent("Tocando: Música 1, Artista 1");
    act(() => usePlayerStore.setState({ isPlaying: false }));
    expect(region).toHaveTextContent("Pausado: Música 1, Artista 1");
    act(() => usePlayerStore.setState({ currentSong: { ...Q[2]!, artist: null }, playlistPosition: 2, isPlaying: true }));
    expect(region).toHaveTextContent("Tocando: Música 2");
    const before = region.textContent;
    act(() => useControlsStore.setState({ position: 150 }));
    expect(region.textContent).toBe(before);
    expect(screen.getAllByRole("status")).toHaveLength(1);

    // The expanded player is modal: the one region is inside it while it is open.
    key("f");
    const inside = within(screen.getByRole("dialog", { name: "Reprodutor" })).getByRole("status");
    expect(screen.getAllByRole("status")).toEqual([inside]);
    act(() => usePlayerStore.setState({ isPlaying: false }));
    expect(inside).toHaveTextContent("Pausado: Música 2");
  });

  it("the volume slider of a muted player shows 0", () => {
    playerOn(0);
    show();
    const volumeShare = () =>
      within(document.querySelector(".mini-volume") as HTMLElement).getByTestId("slider-value").style.width;
    expect(volumeShare()).toBe("50%");
    fireEvent.click(screen.getByTitle("Mudo (M)"));
    expect(volumeShare()).toBe("0%");
  });
});

describe("player shortcuts", () => {
  type Case = { name: string; open: boolean; keys: [string, KeyboardEventInit?][]; then: Partial<{ position: number; volume: number; muted: boolean; repeat: string; autoplay: boolean; playing: boolean; expanded: boolean }> };
  const cases: Case[] = [
    { name: "arrows do nothing with the bar alone", open: false, keys: [["ArrowRight"], ["ArrowUp"], [" "], ["m"]], then: { position: 100, volume: 0.5, playing: true, muted: false, expanded: false } },
    { name: "F opens the expanded player", open: false, keys: [["f"]], then: { expanded: true } },
    { name: "F closes it again", open: true, keys: [["F"]], then: { expanded: false } },
    { name: "Escape closes it", open: true, keys: [["Escape"]], then: { expanded: false } },
    { name: "right and left arrows seek by 5 s", open: true, keys: [["ArrowRight"], ["ArrowRight"], ["ArrowLeft"]], then: { position: 105 } },
    { name: "up and down arrows step the volume by 0.1", open: true, keys: [["ArrowUp"], ["ArrowUp"], ["ArrowDown"]], then: { volume: 0.6 } },
    { name: "space plays and pauses", open: true, keys: [[" "]], then: { playing: false } },
    { name: "M, R and S switch mute, repeat and autoplay", open: true, keys: [["m"], ["R"], ["s"]], then: { muted: true, repeat: "one", autoplay: true } },
    { name: "a key held down is taken once", open: true, keys: [["ArrowRight"], ["ArrowRight", { repeat: true }], ["ArrowRight", { repeat: true }]], then: { position: 105 } },
    { name: "modifiers are not looked at", open: true, keys: [["ArrowRight", { ctrlKey: true }]], then: { position: 105 } },
  ];
  it.each(cases)("$name", ({ open, keys, then }) => {
    playerOn(2);
    show();
    if (open) key("f");
    for (const [k, init] of keys) key(k, init);
    const p = usePlayerStore.getState();
    const c = useControlsStore.getState();
    const seen = { position: c.position, volume: p.volume, muted: c.muted, repeat: c.repeatMode, autoplay: c.autoplay, playing: p.isPlaying, expanded: expanded() !== null };
    expect(seen).toMatchObject(then);
  });

  it("seeking stops at both ends and the volume at 0 and 1", () => {
    playerOn(0);
    show();
    key("f");
    act(() => useControlsStore.setState({ position: 198 }));
    key("ArrowRight");
    expect(vi.mocked(seekAudio).mock.calls.at(-1)).toEqual([200]);
    act(() => useControlsStore.setState({ position: 3 }));
    key("ArrowLeft");
    expect(vi.mocked(seekAudio).mock.calls.at(-1)).toEqual([0]);
    for (let i = 0; i < 8; i++) key("ArrowUp");
    expect(usePlayerStore.getState().volume).toBe(1);
  });

  it("keys typed into a text field are left to it", () => {
    playerOn(0);
    show();
    const field = document.createElement("input");
    document.body.append(field);
    key("f", {}, field);
    expect(expanded()).toBeNull();
    field.remove();
  });
});

describe("expanded player", () => {
  it("shows the counter as the place in the playing order and the hint line", () => {
    playerOn(2);
    show();
    key("f");
    expect(screen.getByText("Fila").parentElement).toHaveTextContent("Fila3/5");
    expect(document.querySelector(".expanded-service")).toHaveTextContent("Culto da manhã · 3/5");
    expect(document.querySelector(".expanded-hint")!.textContent).toBe(HINT_LINE);
    expect(HINT_LINE).toBe("R · repetir \u00a0·\u00a0 S · auto \u00a0·\u00a0 M · mudo \u00a0·\u00a0 Q · fila");
  });

  it("the backdrop shows a song's picture once it has loaded, and none for a picture that cannot load", () => {
    const pictures: { src: string; onload: (() => void) | null }[] = [];
    vi.stubGlobal(
      "Image",
      class {
        src = "";
        onload: (() => void) | null = null;
        constructor() {
          pictures.push(this);
        }
      },
    );
    const withPicture = (n: number) => ({ ...song(n), thumbnail_url: `https://img.example/${n}.jpg` });
    const queue = [withPicture(0), withPicture(1), song(2)];
    playerOn(0, queue);
    show();
    key("f");
    const backdrop = () => document.querySelector<HTMLImageElement>(".expanded-backdrop img")?.getAttribute("src") ?? null;
    const arrived = (url: string) => act(() => pictures.find((p) => p.src === url)!.onload?.());
    try {
      expect(backdrop()).toBeNull();
      arrived("https://img.example/0.jpg");
      expect(backdrop()).toBe("https://img.example/0.jpg");
      // The next song's picture has not arrived: no backdrop, not the last song's.
      act(() => usePlayerStore.getState().moveTo(1));
      expect(backdrop()).toBeNull();
      arrived("https://img.example/1.jpg");
      expect(backdrop()).toBe("https://img.example/1.jpg");
      // The last song's picture arriving late changes nothing.
      arrived("https://img.example/0.jpg");
      expect(backdrop()).toBe("https://img.example/1.jpg");
      act(() => usePlayerStore.getState().moveTo(2));
      expect(backdrop()).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("Q opens and closes the queue, not with a modifier or while held", () => {
    playerOn(0);
    show();
    key("f");
    const panel = () => screen.getByTestId("queue-panel").classList.contains("open");
    key("q");
    expect(panel()).toBe(true);
    key("Q", { ctrlKey: true });
    key("q", { repeat: true });
    expect(panel()).toBe(true);
    fireEvent.click(screen.getByTestId("queue-scrim"));
    expect(panel()).toBe(false);
  });
});

describe("focus in the player views", () => {
  const focusedName = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

  it("the bar's expand button opens the view onto play/pause; Tab stays inside, away from the closed queue; Escape gives focus back", async () => {
    const user = userEvent.setup();
    playerOn(1);
    show();
    const opener = screen.getAllByRole("button", { name: "Expandir" })[0]!;
    opener.focus();
    await user.keyboard("{Enter}");
    const view = screen.getByRole("dialog", { name: "Reprodutor" });
    expect(focusedName()).toBe("Pausar");
    const seen = new Set<Element>();
    for (let i = 0; i < 20; i++) {
      await user.tab();
      seen.add(document.activeElement!);
    }
    expect([...seen].every((el) => view.contains(el))).toBe(true);
    expect([...seen].some((el) => screen.getByTestId("queue-panel").contains(el))).toBe(false);
    await user.keyboard("{Escape}");
    expect(expanded()).toBeNull();
    expect(opener).toHaveFocus();
  });

  it("Space on a focused button presses that button once; on the view itself it plays and pauses", async () => {
    const user = userEvent.setup();
    playerOn(1);
    show();
    key("f");
    await user.keyboard(" ");
    // Focus starts on play/pause: one press, one pause (not a pause and a resume).
    expect(usePlayerStore.getState().isPlaying).toBe(false);
    within(screen.getByRole("dialog", { name: "Reprodutor" })).getByRole("button", { name: "Próxima" }).focus();
    await user.keyboard(" ");
    await act(async () => {});
    expect(usePlayerStore.getState()).toMatchObject({ playlistPosition: 2, isPlaying: true });
    screen.getByRole("dialog", { name: "Reprodutor" }).focus();
    await user.keyboard(" ");
    expect(usePlayerStore.getState()).toMatchObject({ playlistPosition: 2, isPlaying: false });
  });

  it("the queue takes focus while open and Tab stays in it; Q closes it and focus goes back to where Q was pressed", async () => {
    const user = userEvent.setup();
    playerOn(0);
    show();
    key("f");
    const panel = screen.getByTestId("queue-panel");
    const from = within(screen.getByRole("dialog", { name: "Reprodutor" })).getByRole("button", { name: "Próxima" });
    from.focus();
    await user.keyboard("q");
    expect(panel.contains(document.activeElement)).toBe(true);
    for (let i = 0; i < 12; i++) {
      await user.tab();
      expect(panel.contains(document.activeElement)).toBe(true);
    }
    await user.keyboard("q");
    expect(panel).not.toHaveClass("open");
    expect(from).toHaveFocus();
  });
});

describe("queue panel", () => {
  function openQueue(at = 1) {
    playerOn(at);
    show();
    key("f");
    key("q");
  }

  it("lists the current song, then the songs to play, then the played ones, with its header", () => {
    usePlayedStore.setState({ playedByPlaylist: { "p-1": ["s0", "s3"] } });
    openQueue(1);
    expect(shownQueue()).toEqual(["s1", "s2", "s4", "s0", "s3"]);
    expect(document.querySelector(".queue-header")).toHaveTextContent("FILACulto da manhã5 faixas · 2 tocadas");
    const rows = [...document.querySelectorAll(".queue-row")];
    // Grips only on rows still to play; a check instead of the number on played rows; no duration without one.
    expect(rows.map((r) => r.querySelector(".queue-grip") !== null)).toEqual([false, true, true, false, false]);
    expect(rows.map((r) => r.querySelector(".queue-number")!.textContent)).toEqual(["1", "2", "3", "", ""]);
    expect(rows[2]!.querySelector(".queue-duration")!.textContent).toBe("");
    expect(rows[0]!.querySelector(".queue-duration")!.textContent).toBe("3:10");
  });

  it("resets the played marks after a confirmation", () => {
    usePlayedStore.setState({ playedByPlaylist: { "p-1": ["s0"] } });
    openQueue(1);
    fireEvent.click(screen.getByLabelText("Resetar tocadas"));
    fireEvent.click(screen.getByText("Cancelar"));
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({ "p-1": ["s0"] });
    fireEvent.click(screen.getByLabelText("Resetar tocadas"));
    fireEvent.click(screen.getByText("Confirmar"));
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({});
    expect(screen.queryByLabelText("Resetar tocadas")).toBeNull();
  });

  it("marks and unmarks a row as played", () => {
    openQueue(0);
    fireEvent.click(within(document.querySelector('[data-song-id="s2"]') as HTMLElement).getByLabelText("Marcar como tocada"));
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({ "p-1": ["s2"] });
    fireEvent.click(within(document.querySelector('[data-song-id="s2"]') as HTMLElement).getByLabelText("Desmarcar como tocada"));
    expect(usePlayedStore.getState().playedByPlaylist).toEqual({});
  });

  it("Tocar agora plays the song with the queue unchanged and its place in it", async () => {
    openQueue(0);
    await act(async () => {
      fireEvent.click(within(document.querySelector('[data-song-id="s3"]') as HTMLElement).getByLabelText("Tocar agora"));
    });
    expect(vi.mocked(loadAndPlay).mock.calls[0]![0]).toBe("/audio/s3.m4a");
    // The file found by the check is the one played: looked for once.
    expect(findAudioFile).toHaveBeenCalledTimes(1);
    expect(getAudioPath).not.toHaveBeenCalled();
    expect(usePlayerStore.getState()).toMatchObject({ currentSong: Q[3], playlistPosition: 3, playlistSongs: Q, currentPlaylist: SERVICE });
  });

  it("Tocar agora on a song without a file does nothing", async () => {
    vi.mocked(findAudioFile).mockResolvedValue(null);
    openQueue(0);
    await act(async () => {
      fireEvent.click(within(document.querySelector('[data-song-id="s3"]') as HTMLElement).getByLabelText("Tocar agora"));
    });
    expect(loadAndPlay).not.toHaveBeenCalled();
    expect(usePlayerStore.getState().currentSong).toBe(Q[0]);
  });

  function drag(fromId: string, overId: string) {
    const grip = document.querySelector(`[data-song-id="${fromId}"] .queue-grip`)!;
    fireEvent.pointerDown(grip);
    fireEvent.pointerMove(document.querySelector(`[data-song-id="${overId}"]`)!);
    fireEvent.pointerUp(window);
  }
  // Lets the backend call that follows a drop answer.
  const settle = () => act(async () => {});

  it("a drop below the played rows lands just above them; the queue follows the shown order and goes to the backend", async () => {
    usePlayedStore.setState({ playedByPlaylist: { "p-1": ["s0"] } });
    openQueue(1); // shown: s1 s2 s3 s4 | s0
    drag("s2", "s0");
    await settle();
    expect(shownQueue()).toEqual(["s1", "s3", "s4", "s2", "s0"]);
    expect(usePlayerStore.getState().playlistSongs.map((s) => s.id)).toEqual(["s1", "s3", "s4", "s2", "s0"]);
    expect(usePlayerStore.getState().playlistPosition).toBe(0);
    expect(reorderPlaylistSongs).toHaveBeenCalledWith("p-1", ["s1", "s3", "s4", "s2", "s0"]);
  });

  it("a song cannot be dropped above the current one", async () => {
    openQueue(0); // shown: s0 s1 s2 s3 s4
    drag("s3", "s0");
    await settle();
    expect(shownQueue()).toEqual(["s0", "s3", "s1", "s2", "s4"]);
  });

  it("offline the local queue takes the new order with a warning and nothing is sent", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    useOnlineStore.setState({ online: false });
    openQueue(0);
    drag("s1", "s4");
    await settle();
    expect(usePlayerStore.getState().playlistSongs.map((s) => s.id)).toEqual(["s0", "s2", "s3", "s1", "s4"]);
    expect(warn).toHaveBeenCalledWith("[PlayerExpanded] reorder cancelado — sem conexão");
    expect(reorderPlaylistSongs).not.toHaveBeenCalled();
  });

  describe("a service that holds a song twice (the opening song sung again at the close)", () => {
    const REPEAT = [Q[0]!, Q[1]!, Q[2]!, Q[0]!];
    const rows = () => [...document.querySelectorAll<HTMLElement>(".queue-row")];
    const ids = () => usePlayerStore.getState().playlistSongs.map((s) => s.id);
    const playNowOn = (row: HTMLElement) =>
      act(async () => {
        fireEvent.click(within(row).getByLabelText("Tocar agora"));
      });

    it("shows every place: one row per track, the current copy on top and the other in its place", () => {
      playerOn(3, REPEAT);
      show();
      key("f");
      key("q");
      expect(document.querySelector(".queue-summary")).toHaveTextContent("4 faixas · 0 tocadas");
      expect(shownQueue()).toEqual(["s0", "s0", "s1", "s2"]);
      expect(rows().map((r) => r.classList.contains("current"))).toEqual([true, false, false, false]);
    });

    it.each([
      ["the copy at the close, from the opening", 0, 3, 3],
      ["the opening copy, from the close", 3, 1, 0],
    ])("Tocar agora on %s plays that place", async (_name, at, row, place) => {
      playerOn(at, REPEAT);
      show();
      key("f");
      key("q");
      await playNowOn(rows()[row]!);
      expect(usePlayerStore.getState()).toMatchObject({ currentSong: Q[0], playlistPosition: place, playlistSongs: REPEAT });
    });

    it("a drag keeps both copies in the player and in what goes to the backend", async () => {
      playerOn(0, REPEAT); // shown: s0 s1 s2 s0
      show();
      key("f");
      key("q");
      fireEvent.pointerDown(rows()[3]!.querySelector(".queue-grip")!);
      fireEvent.pointerMove(rows()[1]!);
      fireEvent.pointerUp(window);
      await settle();
      expect(ids()).toEqual(["s0", "s0", "s1", "s2"]);
      expect(usePlayerStore.getState().playlistPosition).toBe(0);
      expect(reorderPlaylistSongs).toHaveBeenCalledWith("p-1", ["s0", "s0", "s1", "s2"]);
    });
  });

  it("a refused reorder is logged and the local order stays", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.mocked(reorderPlaylistSongs).mockResolvedValue({ data: null, error: { code: "42501", message: "permission denied" } });
    openQueue(0);
    drag("s1", "s3");
    await settle();
    expect(warn.mock.calls[0]![0]).toBe("[PlayerExpanded] reorder rpc error:");
    expect(usePlayerStore.getState().playlistSongs.map((s) => s.id)).toEqual(["s0", "s2", "s1", "s3", "s4"]);
  });
});
