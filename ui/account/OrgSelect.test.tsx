import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { User } from "@supabase/supabase-js";
import { useAuthStore } from "../data/authStore";
import { addMembership, createOrganization, joinOrganization, listOrganizations } from "../data/remote";
import type { Pair, RpcResult } from "../data/remote";
import { syncOrg } from "../data/sync";
import { OrgSelect } from "./OrgSelect";

vi.mock("../data/remote", () => ({
  listOrganizations: vi.fn(),
  joinOrganization: vi.fn(),
  addMembership: vi.fn(),
  createOrganization: vi.fn(),
}));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn() }));

const USER = { id: "u-1", email: "ana@igreja.com" } as User;
const ok = <T,>(data: T): Pair<T> => ({ data, error: null });
const fail = (code: string, message = "refused"): Pair<never> => ({ data: null, error: { code, message } });
const ORGS = [
  { id: "o-2", name: "Igreja Esperança" },
  { id: "o-1", name: "Comunidade Nova Aliança" },
];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("harmonela_org_id", "o-old");
  useAuthStore.setState({ user: USER, session: null, loading: false });
  vi.mocked(listOrganizations).mockResolvedValue(ok(ORGS));
  vi.mocked(addMembership).mockResolvedValue(ok(null));
  vi.mocked(syncOrg).mockResolvedValue(undefined);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.resetAllMocks();
  vi.restoreAllMocks();
});

async function show() {
  const user = userEvent.setup();
  const router = createMemoryRouter(
    [
      { path: "/org", element: <OrgSelect /> },
      { path: "/login", element: <p>tela de login</p> },
      { path: "/library", element: <p>biblioteca</p> },
    ],
    { initialEntries: ["/org"] },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
  return { user, router };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("OrgSelect, list", () => {
  it("lists the organisations in the order received; choosing one stores it, syncs, then opens the library", async () => {
    let finish!: () => void;
    vi.mocked(syncOrg).mockReturnValue(new Promise<void>((r) => (finish = r)));
    const { user, router } = await show();
    const names = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(names).toEqual(["Igreja Esperança", "Comunidade Nova Aliança"]);
    await user.click(button("Comunidade Nova Aliança"));
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-1");
    expect(syncOrg).toHaveBeenCalledWith("o-1");
    expect(router.state.location.pathname).toBe("/org");
    await act(async () => finish());
    expect(router.state.location.pathname).toBe("/library");
  });

  it("stays empty and silent when the list cannot be read", async () => {
    vi.mocked(listOrganizations).mockResolvedValue(fail("42501"));
    await show();
    expect(screen.queryAllByRole("listitem")).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Entrar com código")).toBeEnabled();
  });

  it("goes to the sign-in screen without a user, also when the user is cleared later", async () => {
    const { router } = await show();
    act(() => useAuthStore.setState({ user: null }));
    expect(router.state.location.pathname).toBe("/login");
    expect(router.state.historyAction).toBe("REPLACE");

    cleanup();
    const again = await show();
    expect(again.router.state.location.pathname).toBe("/login");
    expect(listOrganizations).toHaveBeenCalledTimes(1);
  });
});

describe("OrgSelect, join with a code", () => {
  const joined: Pair<RpcResult> = ok({ ok: true, id: "o-9" });
  const refused = (error: string): Pair<RpcResult> => ok({ ok: false, error });

  async function joinPanel() {
    const shown = await show();
    await shown.user.click(button("Entrar com código"));
    return shown;
  }

  it("shows and sends the code in upper case, at most 12 characters", async () => {
    vi.mocked(joinOrganization).mockResolvedValue(joined);
    const { user } = await joinPanel();
    const input = screen.getByPlaceholderText("Código de convite") as HTMLInputElement;
    expect(button("Entrar")).toBeDisabled();
    await user.type(input, "alianca26xyzw");
    expect(input.value).toBe("ALIANCA26XYZ");
    await user.click(button("Entrar"));
    expect(joinOrganization).toHaveBeenCalledWith("ALIANCA26XYZ");
  });

  it.each<[string, Pair<RpcResult>, string]>([
    ["no such code, or a switched-off one", refused("invalid_code"), "Código inválido ou expirado."],
    ["a code past its expiry", refused("expired_code"), "Este código expirou."],
    ["a member already", refused("already_member"), "Erro ao entrar na organização."],
    [
      "ten wrong codes within the hour",
      refused("too_many_attempts"),
      "Muitas tentativas com código inválido. Aguarde até uma hora e tente novamente.",
    ],
    ["the call failed", fail("", "TypeError: fetch failed"), "Erro ao entrar na organização."],
    ["joined, but without the church's id", ok({ ok: true }), "Erro ao entrar na organização."],
  ])("%s", async (_case, reply, message) => {
    vi.mocked(joinOrganization).mockResolvedValue(reply);
    const { user, router } = await joinPanel();
    await user.type(screen.getByPlaceholderText("Código de convite"), "abc");
    await user.click(button("Entrar"));
    expect(screen.getByRole("alert")).toHaveTextContent(message);
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-old");
    expect(syncOrg).not.toHaveBeenCalled();
    expect(button("Entrar")).toBeEnabled();
    expect(router.state.location.pathname).toBe("/org");
  });

  it("joins through the backend alone, then stores the church, syncs and opens the library", async () => {
    vi.mocked(joinOrganization).mockResolvedValue(joined);
    const { user, router } = await joinPanel();
    await user.type(screen.getByPlaceholderText("Código de convite"), "alianca26");
    await user.click(button("Entrar"));
    expect(joinOrganization).toHaveBeenCalledTimes(1);
    // The membership is written by the backend's check of the code, never by the screen.
    expect(addMembership).not.toHaveBeenCalled();
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-9");
    expect(syncOrg).toHaveBeenCalledWith("o-9");
    expect(router.state.location.pathname).toBe("/library");
  });

  it("clears the message on the next attempt and is busy while it runs", async () => {
    vi.mocked(joinOrganization).mockResolvedValueOnce(refused("already_member"));
    const { user, router } = await joinPanel();
    await user.type(screen.getByPlaceholderText("Código de convite"), "alianca26");
    await user.click(button("Entrar"));
    expect(screen.getByRole("alert")).toHaveTextContent("Erro ao entrar na organização.");
    let answer!: (p: Pair<RpcResult>) => void;
    vi.mocked(joinOrganization).mockReturnValueOnce(new Promise((r) => (answer = r)));
    await user.click(button("Entrar"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Entrar")).toBeDisabled();
    await act(async () => answer(joined));
    expect(router.state.location.pathname).toBe("/library");
  });
});

describe("OrgSelect, create", () => {
  async function createPanel() {
    const shown = await show();
    await shown.user.click(button("Criar organização"));
    return shown;
  }

  it("does nothing with a blank name", async () => {
    const { user } = await createPanel();
    const input = screen.getByPlaceholderText("Nome da organização");
    await user.type(input, "   ");
    expect(button("Criar")).toBeDisabled();
    fireEvent.submit(input.closest("form")!);
    await act(async () => {});
    expect(createOrganization).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("creates with the trimmed name, joins it as a member and opens the library", async () => {
    vi.mocked(createOrganization).mockResolvedValue(ok({ id: "o-new", name: "Igreja Luz", owner_id: "u-1" }));
    const { user, router } = await createPanel();
    await user.type(screen.getByPlaceholderText("Nome da organização"), "  Igreja Luz ");
    await user.click(button("Criar"));
    expect(createOrganization).toHaveBeenCalledWith("Igreja Luz", "u-1");
    expect(addMembership).toHaveBeenCalledWith("u-1", "o-new");
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-new");
    expect(router.state.location.pathname).toBe("/library");
  });

  it.each<[string, () => void]>([
    ["the organisation insert is refused", () => vi.mocked(createOrganization).mockResolvedValue(fail("42501"))],
    ["no row comes back", () => vi.mocked(createOrganization).mockResolvedValue(ok(null as never))],
    [
      "the membership insert is refused",
      () => {
        vi.mocked(createOrganization).mockResolvedValue(ok({ id: "o-new", name: "Luz", owner_id: "u-1" }));
        vi.mocked(addMembership).mockResolvedValue(fail("42501"));
      },
    ],
  ])("%s: “Erro ao criar organização.”", async (_case, arrange) => {
    arrange();
    const { user } = await createPanel();
    await user.type(screen.getByPlaceholderText("Nome da organização"), "Luz");
    await user.click(button("Criar"));
    expect(screen.getByRole("alert")).toHaveTextContent("Erro ao criar organização.");
    expect(button("Criar")).toBeEnabled();
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-old");
  });

  it("“Voltar” returns to the list and drops the message", async () => {
    vi.mocked(createOrganization).mockResolvedValue(fail("42501"));
    const { user } = await createPanel();
    await user.type(screen.getByPlaceholderText("Nome da organização"), "Luz");
    await user.click(button("Criar"));
    await user.click(button("Voltar"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Criar organização")).toBeInTheDocument();
  });
});

describe("OrgSelect, when the sync fails", () => {
  it("says so, clears the busy state, and offers a retry and going on", async () => {
    vi.mocked(joinOrganization).mockResolvedValue(ok({ ok: true, id: "o-9" }));
    vi.mocked(syncOrg).mockRejectedValueOnce(new Error("falha de rede"));
    const { user, router } = await show();
    await user.click(button("Entrar com código"));
    await user.type(screen.getByPlaceholderText("Código de convite"), "alianca26");
    await user.click(button("Entrar"));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Não foi possível sincronizar. Você pode continuar com os dados deste computador.",
    );
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-9");
    expect(router.state.location.pathname).toBe("/org");
    expect(button("Tentar novamente")).toBeEnabled();

    await user.click(button("Tentar novamente"));
    expect(syncOrg).toHaveBeenCalledTimes(2);
    expect(router.state.location.pathname).toBe("/library");
  });

  it("“Continuar” opens the library without a sync", async () => {
    vi.mocked(syncOrg).mockRejectedValue(new Error("falha de rede"));
    const { user, router } = await show();
    await user.click(button("Igreja Esperança"));
    await user.click(button("Continuar"));
    expect(syncOrg).toHaveBeenCalledTimes(1);
    expect(router.state.location.pathname).toBe("/library");
  });
});
