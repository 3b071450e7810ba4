import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./youtube", async (importActual) => ({
  ...(await importActual<typeof import("./youtube")>()),
  searchYoutube: vi.fn(),
}));
vi.mock("./pendingRollbacks", async (importActual) => ({
  ...(await importActual<typeof import("./pendingRollbacks")>()),
  watchPendingRollbacks: () => () => {},
}));
vi.mock("../player/audioEngine", () => ({ pauseAudio: vi.fn() }));
vi.mock("../data/authStore", () => ({ useAuthStore: { getState: () => ({ user: null }) } }));

import { useLibraryUiStore } from "../common/libraryUiStore";
import { usePreviewStore } from "../common/preview";
import { AddSongDialog, stageText } from "./AddSongDialog";
import { useAddSongStore } from "./addSong";
import { failure, ok } from "../common/result";
import { searchYoutube, type SearchResult } from "./youtube";

const hit: SearchResult = { id: "aaaaaaaaaaa", title: "Grande é o Senhor", channel: "Canal", duration: 200, webpage_url: "https://www.youtube.com/watch?v=aaaaaaaaaaa" };

function open() {
  render(
    <MemoryRouter>
      <AddSongDialog />
    </MemoryRouter>,
  );
  act(() => useLibraryUiStore.getState().openAddSong());
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  act(() => useLibraryUiStore.getState().closeAddSong());
  cleanup();
  warn.mockRestore();
});

describe("add-song dialog", () => {
  it("Escape, the backdrop and the close button do nothing during the download, and close otherwise", async () => {
    open();
    act(() => useAddSongStore.setState({ step: 3, progress: 0.4 }));
    expect(screen.getByText("Convertendo para MP3…")).toBeInTheDocument();
    expect(screen.getByText("40%")).toBeInTheDocument();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    fireEvent.click(screen.getByRole("button", { name: "Fechar" }));
    await new Promise((r) => setTimeout(r, 250));
    expect(useLibraryUiStore.getState().showAddSong).toBe(true);

    act(() => useAddSongStore.setState({ step: 2 }));
    fireEvent.keyDown(document, { key: "Escape" });
    await vi.waitFor(() => expect(useLibraryUiStore.getState().showAddSong).toBe(false));
  });

  it("one character asks for two; two failed searches show the unavailable box whose button searches again", async () => {
    vi.mocked(searchYoutube).mockResolvedValue(failure("timeout"));
    open();
    const field = screen.getByPlaceholderText("Nome da música ou artista…");
    fireEvent.change(field, { target: { value: "h" } });
    expect(screen.getByText("Digite pelo menos 2 caracteres")).toBeInTheDocument();
    fireEvent.change(field, { target: { value: "hino" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Busca indisponível");
    expect(searchYoutube).toHaveBeenCalledTimes(2);
    vi.mocked(searchYoutube).mockResolvedValue(ok([hit]));
    fireEvent.click(screen.getByRole("button", { name: "Tentar novamente" }));
    await screen.findByText("Grande é o Senhor");
    expect(screen.getByText("3:20")).toBeInTheDocument();
  });

  it("a previewed row shows the strip with --:-- until a duration is known; a waiting one asks with 'Continuar tocando' focused", async () => {
    open();
    act(() => useAddSongStore.setState({ results: [hit, { ...hit, id: "bbbbbbbbbbb", title: "Outra" }] }));
    act(() => usePreviewStore.setState({ previewId: hit.id, duration: 0, muted: true }));
    expect(screen.getByText("--:--")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Ativar som" })).toBeInTheDocument();
    act(() => usePreviewStore.setState({ previewId: null, waiting: { ...hit, id: "bbbbbbbbbbb" } }));
    expect(screen.getByText("Há música tocando no player principal")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Continuar tocando" })).toHaveFocus();
  });

  it.each([
    [0, "Baixando áudio…"],
    [0.35, "Convertendo para MP3…"],
    [0.72, "Finalizando…"],
    [1, "Concluído"],
  ])("at %d the stage reads %s", (progress, text) => {
    expect(stageText(progress)).toBe(text);
  });
});
