import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { updateSong } from "../data/remote";
import type { Pair } from "../data/remote";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { useToastStore } from "../common/toastStore";
import { ORG, groupId, seedGroups, songRow, useCacheHost } from "../test/libraryFixture";
import { EMPTY_TITLE, EditSong } from "./EditSong";
import { useLibraryUiStore } from "../common/libraryUiStore";
import { STALE_LIST_TITLE } from "./songActions";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../data/remote", async (importActual) => ({
  ...(await importActual<typeof import("../data/remote")>()),
  updateSong: vi.fn(),
}));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}) }));

const cacheHost = useCacheHost(vi.mocked(invoke), getDb);
const SONG = songRow(1, { title: "Deus é fiel", artist: "Coral", song_type: null });

beforeEach(() => {
  seedGroups(cacheHost().database(), [
    { id: groupId(1), name: "Louvor" },
    { id: groupId(2), name: "Infantil" },
  ]);
  localStorage.setItem(ORG_ID_KEY, ORG);
  useOnlineStore.setState({ online: true });
  useToastStore.setState({ items: [] });
  useLibraryUiStore.setState({ librarySeed: 0, songToEdit: null, songToEditGroups: [] });
  vi.mocked(updateSong).mockResolvedValue({ data: null, error: null });
  vi.mocked(syncOrg).mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

async function open(groups: string[] = [groupId(1)]) {
  render(<EditSong />);
  act(() => useLibraryUiStore.getState().openEditSong(SONG, groups));
  await screen.findByRole("button", { name: /Louvor/ });
}

const closed = () => waitFor(() => expect(useLibraryUiStore.getState().songToEdit).toBeNull());

describe("the song editor", () => {
  it("opens filled from the song (a missing type is Normal), saves the edited fields, syncs, reloads the lists and closes", async () => {
    const user = userEvent.setup();
    await open();
    const titleField = screen.getByRole("textbox", { name: "Título" });
    expect(titleField).toHaveValue("Deus é fiel");
    expect(titleField).toHaveFocus();
    expect(screen.getByRole("radio", { name: "Normal" })).toBeChecked();
    expect(screen.getByRole("button", { name: /Louvor/ })).toHaveAttribute("aria-pressed", "true");

    await user.clear(titleField);
    await user.type(titleField, "  Deus é bom  ");
    await user.click(screen.getByRole("button", { name: /Infantil/ }));
    await user.click(screen.getByRole("radio", { name: "Playback" }));
    await user.click(screen.getByRole("button", { name: "Salvar" }));

    await closed();
    expect(updateSong).toHaveBeenCalledWith(SONG, { title: "  Deus é bom  ", artist: "Coral", songType: "playback", groupIds: [groupId(1), groupId(2)] });
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(useLibraryUiStore.getState().librarySeed).toBe(1);
  });

  it.each([
    { name: "offline", setup: () => useOnlineStore.setState({ online: false }), title: null, message: "Sem conexão. Conecte-se à internet pra salvar." },
    { name: "an empty title", setup: () => {}, title: "   ", message: EMPTY_TITLE },
  ])("does not send with $name", async ({ setup, title, message }) => {
    await open();
    if (title !== null) fireEvent.change(screen.getByRole("textbox", { name: "Título" }), { target: { value: title } });
    act(setup);
    // The form's submit reaches the handler even where the button is disabled.
    fireEvent.submit(screen.getByRole("textbox", { name: "Título" }).closest("form")!);
    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(updateSong).not.toHaveBeenCalled();
  });

  it("a refusal shows its message and the dialog stays open and usable", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.mocked(updateSong).mockResolvedValue({ data: null, error: { code: "42501", message: "denied" } } as Pair<unknown>);
    const user = userEvent.setup();
    await open();
    await user.click(screen.getByRole("button", { name: "Salvar" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Algo deu errado. Tente novamente.");
    expect(error).toHaveBeenCalledWith("[EditSong] update_song rpc error:", "42501", "denied");
    expect(screen.getByRole("button", { name: "Salvar" })).toBeEnabled();
    expect(useLibraryUiStore.getState().songToEdit).not.toBeNull();
    expect(syncOrg).not.toHaveBeenCalled();
  });

  it("while saving, Escape, the backdrop and the close button do nothing; a failing sync afterwards closes with a toast", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let answer!: (p: Pair<unknown>) => void;
    vi.mocked(updateSong).mockReturnValue(new Promise((r) => (answer = r)));
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync failed"));
    const user = userEvent.setup();
    await open([]);
    await user.click(screen.getByRole("button", { name: "Salvar" }));
    expect(screen.getByRole("button", { name: "Salvando…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Fechar" })).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    await new Promise((r) => setTimeout(r, 250));
    expect(useLibraryUiStore.getState().songToEdit).not.toBeNull();

    await act(async () => answer({ data: null, error: null }));
    await closed();
    expect(vi.mocked(updateSong).mock.calls[0]![1].groupIds).toEqual([]);
    expect(useToastStore.getState().items.map((t) => t.title)).toEqual([STALE_LIST_TITLE]);
    expect(useLibraryUiStore.getState().librarySeed).toBe(1);
  });

  it.each([
    { how: "Escape", close: () => fireEvent.keyDown(document, { key: "Escape" }) },
    { how: "the backdrop", close: () => fireEvent.mouseDown(screen.getByTestId("dialog-overlay")) },
    { how: "the close button", close: () => fireEvent.click(screen.getByRole("button", { name: "Fechar" })) },
  ])("closes with $how after its animation, without saving", async ({ close }) => {
    await open();
    act(close);
    // The panel plays its exit first.
    expect(useLibraryUiStore.getState().songToEdit).not.toBeNull();
    await closed();
    expect(updateSong).not.toHaveBeenCalled();
  });
});
