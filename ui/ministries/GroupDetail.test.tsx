import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { deleteGroup, updateGroup } from "../data/remote";
import type { Pair } from "../data/remote";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { STALE_LIST_BODY, STALE_LIST_TITLE, useLibraryUiStore } from "../library";
import { useToastStore } from "../common/toastStore";
import { createHostDouble } from "../test/hostDouble";
import { ORG, installScreenHooks, seedCache, song } from "../test/ministryCache";
import { GroupDetail } from "./GroupDetail";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../data/remote", () => ({ updateGroup: vi.fn(), deleteGroup: vi.fn() }));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn() }));
// The song row is the library's subject; here it only shows which song it
// stands for and hands over its edit operation.
vi.mock("../library", async (importActual) => ({
  ...(await importActual<typeof import("../library")>()),
  SongCard: ({ song, onEdit }: { song: { title: string }; onEdit?: () => void }) => (
    <button type="button" className="song-card-stub" onClick={onEdit}>
      {song.title}
    </button>
  ),
}));

const host = createHostDouble();

installScreenHooks(host, vi.mocked(invoke), vi.mocked(syncOrg), getDb);

const LOUVOR = { id: "g-louvor", name: "Louvor", color_index: 2 };
const JOVENS = { id: "g-jovens", name: "Jovens", color_index: 1 };

beforeEach(() => {
  const db = host.database();
  seedCache(db, {
    groups: [LOUVOR, JOVENS],
    songs: [song("s-z", { title: "Zaqueu" }), song("s-a", { title: "Aclame ao Senhor" }), song("s-m", { title: "Me Atraiu" })],
    links: [
      ["s-z", "g-louvor"],
      ["s-a", "g-louvor"],
      ["s-a", "g-jovens"],
      ["s-m", "g-jovens"],
    ],
  });
  useLibraryUiStore.setState({ librarySeed: 0, songToEdit: null, songToEditGroups: [] });
});

const ok: Pair<null> = { data: null, error: null };
const refused: Pair<null> = { data: null, error: { code: "42501", message: "permission denied for table groups" } };

async function show(id = LOUVOR.id) {
  const user = userEvent.setup();
  const router = createMemoryRouter(
    [
      { path: "/ministries", element: <p>lista de ministérios</p> },
      { path: "/ministries/:id", element: <GroupDetail /> },
    ],
    { initialEntries: ["/ministries", `/ministries/${id}`], initialIndex: 1 },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
  return { user, router };
}

const songs = () => Array.from(document.querySelectorAll(".song-card-stub"), (b) => b.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("GroupDetail, view", () => {
  it("shows the ministry with its songs in title order; a song's edit opens the editor with all its ministries", async () => {
    const { user } = await show();
    expect(screen.getByRole("heading", { name: "Louvor" })).toBeInTheDocument();
    expect(screen.getByText("2 músicas")).toBeInTheDocument();
    expect(screen.getByText("2 MÚSICAS")).toBeInTheDocument();
    expect(document.querySelector(".ministry-tile")?.getAttribute("data-color")).toBe("violet");
    expect(songs()).toEqual(["Aclame ao Senhor", "Zaqueu"]);

    await user.click(button("Aclame ao Senhor"));
    const { songToEdit, songToEditGroups } = useLibraryUiStore.getState();
    expect(songToEdit).toMatchObject({ id: "s-a", title: "Aclame ao Senhor" });
    expect([...songToEditGroups].sort()).toEqual(["g-jovens", "g-louvor"]);
  });

  it("a ministry of one song says música, one without songs says so", async () => {
    host.database().exec("DELETE FROM song_groups WHERE song_id = 's-a'");
    await show(JOVENS.id);
    expect(screen.getByText("1 música")).toBeInTheDocument();
    expect(screen.getByText("1 MÚSICA")).toBeInTheDocument();

    cleanup();
    host.database().exec("DELETE FROM song_groups");
    await show(JOVENS.id);
    expect(screen.getByText("0 músicas")).toBeInTheDocument();
    expect(screen.getByText("Nenhuma música neste ministério ainda")).toBeInTheDocument();
  });

  it("an id that is not in the cache shows Ministério não encontrado. with the way back", async () => {
    const { user, router } = await show("g-nada");
    expect(screen.getByText("Ministério não encontrado.")).toBeInTheDocument();
    await user.click(screen.getByRole("link", { name: "Voltar" }));
    expect(router.state.location.pathname).toBe("/ministries");
  });

  it("reloads when the library changes elsewhere, keeping the list on screen meanwhile", async () => {
    await show();
    host.database().exec("UPDATE songs SET title = 'Aclame (ao vivo)' WHERE id = 's-a'");
    act(() => useLibraryUiStore.getState().bumpLibrary());
    expect(screen.getByRole("heading", { name: "Louvor" })).toBeInTheDocument();
    await act(async () => {});
    expect(songs()).toEqual(["Aclame (ao vivo)", "Zaqueu"]);
  });

  it("a cache that cannot be read shows a message with a retry instead of an endless spinner", async () => {
    const lift = host.failWhen((c) => c.cmd === "db.select", "database is locked");
    const { user } = await show();
    expect(screen.getByRole("alert")).toHaveTextContent("Não foi possível ler este ministério deste computador.");
    expect(console.error).toHaveBeenCalledWith("[GroupDetail] falha ao ler o ministério:", expect.anything());
    lift();
    await user.click(button("Tentar de novo"));
    expect(screen.getByRole("heading", { name: "Louvor" })).toBeInTheDocument();
  });

  it("offline: Editar and Excluir are disabled with the tooltip", async () => {
    useOnlineStore.setState({ online: false });
    await show();
    for (const name of ["Editar", "Excluir"]) {
      expect(button(name)).toBeDisabled();
      expect(button(name)).toHaveAttribute("title", "Sem conexão");
    }
  });
});

describe("GroupDetail, edit", () => {
  async function openEdit() {
    const shown = await show();
    await shown.user.click(button("Editar"));
    const dialog = screen.getByRole("dialog", { name: "Editar ministério" });
    return { ...shown, dialog, field: within(dialog).getByRole("textbox") };
  }

  it("opens filled with the name and colour, sends the trimmed name and the new colour on Enter, then shows the synced row", async () => {
    vi.mocked(updateGroup).mockResolvedValue(ok);
    vi.mocked(syncOrg).mockImplementation(async () => {
      host.database().exec("UPDATE groups SET name = 'Louvor e Adoração', color_index = 5 WHERE id = 'g-louvor'");
    });
    const { user, dialog, field } = await openEdit();
    expect(field).toHaveValue("Louvor");
    expect(field).toHaveFocus();
    const violet = within(dialog).getByRole("radio", { name: "Violeta" });
    expect(violet).toHaveAttribute("aria-checked", "true");
    expect(violet.querySelector("svg")).not.toBeNull();

    await user.clear(field);
    expect(within(dialog).getByRole("button", { name: "Salvar" })).toBeDisabled();
    await user.type(field, " Louvor e Adoração ");
    await user.click(within(dialog).getByRole("radio", { name: "Ciano" }));
    await user.type(field, "{Enter}");

    expect(updateGroup).toHaveBeenCalledWith("g-louvor", "Louvor e Adoração", 5);
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Louvor e Adoração" })).toBeInTheDocument();
    expect(document.querySelector(".ministry-tile")?.getAttribute("data-color")).toBe("cyan");
  });

  it("a stored colour beyond the palette opens with the swatch its tile shows, and is kept when only the name changes", async () => {
    vi.mocked(updateGroup).mockResolvedValue(ok);
    host.database().exec("UPDATE groups SET color_index = 7 WHERE id = 'g-louvor'");
    const { user, dialog, field } = await openEdit();
    expect(document.querySelector(".ministry-tile")?.getAttribute("data-color")).toBe("green");
    expect(within(dialog).getByRole("radio", { name: "Verde" })).toHaveAttribute("aria-checked", "true");
    expect(within(dialog).getAllByRole("radio", { checked: true })).toHaveLength(1);

    await user.type(field, " II{Enter}");
    expect(updateGroup).toHaveBeenCalledWith("g-louvor", "Louvor II", 7);
  });

  it("offline, Salvar is disabled and Enter says why nothing is sent", async () => {
    const { user, dialog, field } = await openEdit();
    act(() => useOnlineStore.setState({ online: false }));
    expect(within(dialog).getByRole("button", { name: "Salvar" })).toHaveAttribute("title", "Sem conexão");
    await user.type(field, "{Enter}");
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Sem conexão. Conecte-se à internet pra salvar.");
    expect(updateGroup).not.toHaveBeenCalled();
  });

  it("a refusal keeps the dialog open with Algo deu errado, and Cancelar clears the message", async () => {
    vi.mocked(updateGroup).mockResolvedValue(refused);
    const { user, dialog } = await openEdit();
    await user.click(within(dialog).getByRole("button", { name: "Salvar" }));
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Algo deu errado. Tente novamente.");
    expect(console.error).toHaveBeenCalledWith("[GroupDetail] update error:", refused.error);
    expect(within(dialog).getByRole("button", { name: "Salvar" })).toBeEnabled();
    expect(syncOrg).not.toHaveBeenCalled();

    await user.click(within(dialog).getByRole("button", { name: "Cancelar" }));
    await user.click(button("Editar"));
    expect(within(screen.getByRole("dialog")).queryByRole("alert")).toBeNull();
  });

  it("a failing sync after the save closes the dialog with a toast, never leaving it saving", async () => {
    vi.mocked(updateGroup).mockResolvedValue(ok);
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync groups failed: 500"));
    const { user, dialog } = await openEdit();
    await user.click(within(dialog).getByRole("button", { name: "Salvar" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useToastStore.getState().items).toEqual([
      expect.objectContaining({ title: STALE_LIST_TITLE, body: STALE_LIST_BODY }),
    ]);
  });
});

describe("GroupDetail, delete", () => {
  async function openDelete() {
    const shown = await show();
    await shown.user.click(button("Excluir"));
    return { ...shown, dialog: screen.getByRole("dialog", { name: "Excluir ministério?" }) };
  }
  const cached = (query: string) => host.database().prepare(query).all();

  it("removes the ministry here and on the backend, keeps its songs, syncs and replaces the entry with the list", async () => {
    vi.mocked(deleteGroup).mockResolvedValue(ok);
    const { user, router, dialog } = await openDelete();
    expect(dialog).toHaveTextContent("Esta ação não pode ser desfeita");
    expect(dialog).toHaveTextContent("O ministério Louvor será excluído. As músicas não serão apagadas.");
    const seed = useLibraryUiStore.getState().librarySeed;

    await user.click(within(dialog).getByRole("button", { name: "Excluir" }));
    expect(deleteGroup).toHaveBeenCalledWith("g-louvor");
    expect(cached("SELECT id FROM groups")).toEqual([{ id: "g-jovens" }]);
    expect(cached("SELECT song_id FROM song_groups WHERE group_id = 'g-louvor'")).toEqual([]);
    expect(cached("SELECT id FROM songs ORDER BY id")).toEqual([{ id: "s-a" }, { id: "s-m" }, { id: "s-z" }]);
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(useLibraryUiStore.getState().librarySeed).toBe(seed + 1);
    expect(router.state.location.pathname).toBe("/ministries");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("a refusal leaves the cache as it was and the dialog open with its message", async () => {
    vi.mocked(deleteGroup).mockResolvedValue(refused);
    const { user, router, dialog } = await openDelete();
    await user.click(within(dialog).getByRole("button", { name: "Excluir" }));
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Algo deu errado. Tente novamente.");
    expect(console.error).toHaveBeenCalledWith("[GroupDetail] delete error:", refused.error);
    expect(cached("SELECT id FROM groups ORDER BY id")).toEqual([{ id: "g-jovens" }, { id: "g-louvor" }]);
    expect(router.state.location.pathname).toBe("/ministries/g-louvor");
    expect(within(dialog).getByRole("button", { name: "Excluir" })).toBeEnabled();
  });

  it("while deleting both buttons are disabled and the dialog cannot be closed; a failing sync still leaves for the list with a toast", async () => {
    let answer!: (pair: Pair<null>) => void;
    vi.mocked(deleteGroup).mockReturnValue(new Promise((r) => (answer = r)));
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync songs failed: 503"));
    const { user, router, dialog } = await openDelete();
    await user.click(within(dialog).getByRole("button", { name: "Excluir" }));
    expect(within(dialog).getByRole("button", { name: "Excluindo…" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "Cancelar" })).toBeDisabled();
    await user.click(within(dialog).getByRole("button", { name: "Fechar" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    await act(async () => answer(ok));
    expect(router.state.location.pathname).toBe("/ministries");
    expect(cached("SELECT id FROM groups")).toEqual([{ id: "g-jovens" }]);
    expect(useToastStore.getState().items).toHaveLength(1);
  });

  it("a network lost while the dialog is open disables Excluir with the tooltip; Cancelar still closes", async () => {
    const { user, dialog } = await openDelete();
    act(() => useOnlineStore.setState({ online: false }));
    const excluir = within(dialog).getByRole("button", { name: "Excluir" });
    expect(excluir).toBeDisabled();
    expect(excluir).toHaveAttribute("title", "Sem conexão");
    expect(deleteGroup).not.toHaveBeenCalled();
    await user.click(within(dialog).getByRole("button", { name: "Cancelar" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
