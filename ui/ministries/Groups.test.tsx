import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { setSelectedOrgId } from "../data/selectedOrg";
import { insertGroup } from "../data/remote";
import type { GroupRow, Pair } from "../data/remote";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { STALE_LIST_BODY, STALE_LIST_TITLE } from "../library";
import { useToastStore } from "../common/toastStore";
import { createHostDouble } from "../test/hostDouble";
import { Groups } from "./Groups";
import { ORG, OTHER_ORG, installScreenHooks, seedCache, song } from "../test/ministryCache";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../data/remote", () => ({ insertGroup: vi.fn() }));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn() }));

const host = createHostDouble();

installScreenHooks(host, vi.mocked(invoke), vi.mocked(syncOrg), getDb);

const ok = <T,>(data: T): Pair<T> => ({ data, error: null });
const refused = (message: string): Pair<never> => ({ data: null, error: { code: "42501", message } });

async function show() {
  const user = userEvent.setup();
  const router = createMemoryRouter(
    [
      { path: "/ministries", element: <Groups /> },
      { path: "/ministries/:id", element: <p>detalhe</p> },
    ],
    { initialEntries: ["/ministries"] },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
  return { user, router };
}

const cards = () => screen.queryAllByRole("link").map((a) => a.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("Groups, list", () => {
  it("shows the organisation's ministries in name order with their song counts and colours", async () => {
    seedCache(host.database(), {
      groups: [
        { id: "g-louvor", name: "Louvor", color_index: 7 },
        { id: "g-infantil", name: "Infantil", color_index: 0 },
        { id: "g-jovens", name: "Jovens", color_index: 4 },
        { id: "g-alheio", name: "Coral", org_id: OTHER_ORG },
      ],
      songs: [song("s-1"), song("s-2"), song("s-3", { org_id: OTHER_ORG })],
      links: [
        ["s-1", "g-louvor"],
        ["s-2", "g-louvor"],
        ["s-1", "g-jovens"],
        // A link to a song of another organisation is not counted.
        ["s-3", "g-infantil"],
      ],
    });
    const { user, router } = await show();
    expect(cards()).toEqual(["Infantil0 músicas", "Jovens1 música", "Louvor2 músicas"]);
    // color_index 7 wraps to the second colour.
    const louvor = screen.getByRole("link", { name: /Louvor/ });
    expect(louvor.querySelector(".ministry-tile")?.getAttribute("data-color")).toBe("green");

    await user.click(louvor);
    expect(router.state.location.pathname).toBe("/ministries/g-louvor");
  });

  it("reads again when another organisation is chosen while the list is on screen", async () => {
    seedCache(host.database(), {
      groups: [
        { id: "g-louvor", name: "Louvor" },
        { id: "g-alheio", name: "Coral", org_id: OTHER_ORG },
      ],
    });
    await show();
    expect(cards()).toEqual(["Louvor0 músicas"]);
    await act(async () => setSelectedOrgId(OTHER_ORG));
    expect(cards()).toEqual(["Coral0 músicas"]);
  });

  it("without ministries shows the empty state, whose link opens the creation dialog", async () => {
    const { user } = await show();
    expect(screen.getByText("Nenhum ministério ainda")).toBeInTheDocument();
    await user.click(button("Criar primeiro ministério"));
    expect(screen.getByRole("dialog", { name: "Novo ministério" })).toBeInTheDocument();
    expect(screen.getByPlaceholderText("Ex: Ministério Infantil")).toHaveFocus();
  });

  it("a cache that cannot be read says so instead of showing an empty list, and reads again on request", async () => {
    seedCache(host.database(), { groups: [{ id: "g-1", name: "Louvor" }] });
    const lift = host.failWhen((c) => c.cmd === "db.select", "disk I/O error");
    const { user } = await show();
    expect(screen.getByRole("alert")).toHaveTextContent("Não foi possível ler os ministérios deste computador.");
    expect(screen.queryByText("Nenhum ministério ainda")).toBeNull();
    expect(console.error).toHaveBeenCalledWith("[Groups] falha ao ler os ministérios:", expect.anything());

    lift();
    await user.click(button("Tentar de novo"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(cards()).toEqual(["Louvor0 músicas"]);
  });
});

describe("Groups, creation", () => {
  async function openDialog() {
    const shown = await show();
    await shown.user.click(button("Novo"));
    const dialog = screen.getByRole("dialog", { name: "Novo ministério" });
    return { ...shown, dialog, field: within(dialog).getByPlaceholderText("Ex: Ministério Infantil") };
  }

  it("sends the trimmed name with the chosen colour, syncs, shows the new ministry and starts the next one afresh", async () => {
    vi.mocked(insertGroup).mockResolvedValue(ok({ id: "g-new", org_id: ORG, name: "Jovens", color_index: 3 }));
    // The sync is what brings the new row into the cache.
    vi.mocked(syncOrg).mockImplementation(async () => {
      seedCache(host.database(), { groups: [{ id: "g-new", name: "Jovens", color_index: 3 }] });
    });
    const { user, dialog, field } = await openDialog();
    const criar = within(dialog).getByRole("button", { name: "Criar" });
    expect(criar).toBeDisabled();
    await user.type(field, "   ");
    expect(criar).toBeDisabled();

    await user.type(field, "Jovens  ");
    await user.click(within(dialog).getByRole("radio", { name: "Laranja" }));
    expect(within(dialog).getByRole("radio", { name: "Laranja" })).toHaveAttribute("aria-checked", "true");
    await user.click(criar);

    expect(insertGroup).toHaveBeenCalledWith("Jovens", ORG, 3);
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cards()).toEqual(["Jovens0 músicas"]);

    await user.click(button("Novo"));
    expect(screen.getByPlaceholderText("Ex: Ministério Infantil")).toHaveValue("");
    expect(screen.getByRole("radio", { name: "Azul" })).toHaveAttribute("aria-checked", "true");
  });

  it.each<[string, Pair<GroupRow>, string, string]>([
    // The backend's words go to the log only.
    ["a refusal with the backend's words", refused("new row violates row-level security policy"), "Erro ao criar ministério.", "[handleCreate] insertError:"],
    ["a refusal without words", refused(""), "Erro ao criar ministério.", "[handleCreate] insertError:"],
    ["an answer without the row", ok(null as unknown as GroupRow), "Erro ao criar ministério.", "[handleCreate] insertError:"],
  ])("%s keeps the dialog open with its message and nothing synced", async (_case, answer, message, log) => {
    vi.mocked(insertGroup).mockResolvedValue(answer);
    const { user, dialog, field } = await openDialog();
    await user.type(field, "Jovens");
    await user.click(within(dialog).getByRole("button", { name: "Criar" }));

    expect(within(dialog).getByRole("alert")).toHaveTextContent(message);
    expect(console.error).toHaveBeenCalledWith(log, ...(answer.error ? [answer.error] : []));
    expect(within(dialog).getByRole("button", { name: "Criar" })).toBeEnabled();
    expect(syncOrg).not.toHaveBeenCalled();

    // Cancelar clears the name and the message; the colour stays.
    await user.click(within(dialog).getByRole("radio", { name: "Rosa" }));
    await user.click(within(dialog).getByRole("button", { name: "Cancelar" }));
    await user.click(button("Novo"));
    const again = screen.getByRole("dialog", { name: "Novo ministério" });
    expect(within(again).getByPlaceholderText("Ex: Ministério Infantil")).toHaveValue("");
    expect(within(again).queryByRole("alert")).toBeNull();
    expect(within(again).getByRole("radio", { name: "Rosa" })).toHaveAttribute("aria-checked", "true");
  });

  it("offline: Novo and Criar are disabled with the tooltip, and Enter says why nothing is sent", async () => {
    const { user, dialog, field } = await openDialog();
    await user.type(field, "Jovens");
    act(() => useOnlineStore.setState({ online: false }));
    expect(button("Novo")).toBeDisabled();
    expect(button("Novo")).toHaveAttribute("title", "Sem conexão");
    const criar = within(dialog).getByRole("button", { name: "Criar" });
    expect(criar).toBeDisabled();
    expect(criar).toHaveAttribute("title", "Sem conexão");

    await user.type(field, "{Enter}");
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Sem conexão. Conecte-se à internet pra criar.");
    expect(insertGroup).not.toHaveBeenCalled();
  });

  it("while creating the dialog reads Criando…, cannot be closed, and a failing sync still closes it with a toast", async () => {
    let answer!: (pair: Pair<GroupRow>) => void;
    vi.mocked(insertGroup).mockReturnValue(new Promise((r) => (answer = r)));
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync songs failed: 503"));
    const { user, dialog, field } = await openDialog();
    await user.type(field, "Jovens");
    await user.click(within(dialog).getByRole("button", { name: "Criar" }));

    expect(within(dialog).getByRole("button", { name: "Criando…" })).toBeDisabled();
    await user.click(within(dialog).getByRole("button", { name: "Fechar" }));
    await user.keyboard("{Enter}");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(insertGroup).toHaveBeenCalledTimes(1);

    await act(async () => answer(ok({ id: "g-new", org_id: ORG, name: "Jovens", color_index: 0 })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useToastStore.getState().items).toEqual([
      expect.objectContaining({ kind: "error", title: STALE_LIST_TITLE, body: STALE_LIST_BODY }),
    ]);
  });
});
