import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Session } from "@supabase/supabase-js";
import { useAuthStore } from "../data/authStore";
import { signInWithPassword, signUp } from "../data/remote";
import type { AuthAnswer, Pair } from "../data/remote";
import { Login } from "./Login";

vi.mock("../data/remote", () => ({ signInWithPassword: vi.fn(), signUp: vi.fn() }));

const SESSION = { access_token: "a", user: { id: "u-1", email: "ana@igreja.com" } } as unknown as Session;
const answer = (session: Session | null): Pair<AuthAnswer> => ({ data: { session, user: SESSION.user }, error: null });
const refusal = (message: string, code = "", status = 400): Pair<AuthAnswer> => ({ data: null, error: { code, message, status } });
const WRONG_PASSWORD = refusal("Invalid login credentials", "invalid_credentials");
const UNREACHABLE = refusal("Failed to connect to 127.0.0.1 port 54321 after 0 ms: Couldn't connect to server", "", 0);

let onSuccess: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  onSuccess = vi.fn<() => void>();
  useAuthStore.setState({ user: null, session: null, loading: true });
});
afterEach(() => {
  cleanup();
  vi.resetAllMocks();
  vi.restoreAllMocks();
});

function show() {
  const user = userEvent.setup();
  render(
    <MemoryRouter>
      <Login onSuccess={onSuccess} />
    </MemoryRouter>,
  );
  return user;
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const submitButton = () => document.querySelector<HTMLButtonElement>('button[type="submit"]')!;

async function fill(user: ReturnType<typeof userEvent.setup>, values: Record<string, string>) {
  for (const [label, value] of Object.entries(values)) {
    await user.clear(field(label));
    await user.type(field(label), value);
  }
}

describe("Login, sign-in", () => {
  it.each<[string, Pair<AuthAnswer>, string | null]>([
    ["a wrong password", WRONG_PASSWORD, "E-mail ou senha incorretos. Confira os dois e tente novamente."],
    ["the backend out of reach", UNREACHABLE, "Não foi possível conectar ao servidor. Verifique sua conexão com a internet e tente novamente."],
    ["a refusal this screen has no words for", refusal("Something new", "some_future_code"), "Não foi possível entrar. Tente novamente."],
    ["an answer without a session", answer(null), "Sessão não iniciada."],
    ["a session", answer(SESSION), null],
  ])("%s", async (_case, reply, message) => {
    vi.mocked(signInWithPassword).mockResolvedValue(reply);
    const user = show();
    await fill(user, { "E-mail": "  ana@igreja.com ", Senha: " segredo " });
    await user.click(submitButton());
    // The address goes without its surrounding blanks, the password as typed.
    expect(signInWithPassword).toHaveBeenCalledWith("ana@igreja.com", " segredo ");
    if (message) {
      expect(screen.getByRole("alert")).toHaveTextContent(message);
      expect(onSuccess).not.toHaveBeenCalled();
      expect(useAuthStore.getState().session).toBeNull();
      // The service's own words are kept in the log.
      if (reply.error) expect(console.warn).toHaveBeenCalledWith("[Login] entrar falhou:", reply.error);
    } else {
      expect(screen.queryByRole("alert")).toBeNull();
      expect(useAuthStore.getState()).toMatchObject({ session: SESSION, user: SESSION.user, loading: false });
      expect(onSuccess).toHaveBeenCalledTimes(1);
    }
  });

  it("is not sent with an empty field or a malformed address", async () => {
    const user = show();
    await fill(user, { "E-mail": "ana@igreja.com" });
    await user.click(submitButton());
    expect(document.activeElement).toBe(field("Senha"));
    await fill(user, { "E-mail": "ana@igreja", Senha: "x" });
    await user.click(submitButton());
    expect(screen.getByRole("alert")).toHaveTextContent("E-mail em formato inválido.");
    expect(field("E-mail")).toHaveAttribute("aria-invalid", "true");
    expect(signInWithPassword).not.toHaveBeenCalled();
  });

  it("shows “Aguarde…” and refuses a second press while the request runs", async () => {
    let release!: (v: Pair<AuthAnswer>) => void;
    vi.mocked(signInWithPassword).mockReturnValue(new Promise((r) => (release = r)));
    const user = show();
    await fill(user, { "E-mail": "ana@igreja.com", Senha: "x" });
    await user.click(submitButton());
    expect(submitButton()).toHaveTextContent("Aguarde…");
    expect(submitButton()).toBeDisabled();
    fireEvent.submit(submitButton().form!);
    expect(signInWithPassword).toHaveBeenCalledTimes(1);
    await act(async () => release(refusal("Email not confirmed", "email_not_confirmed")));
    expect(submitButton()).toHaveTextContent("Entrar");
    expect(submitButton()).toBeEnabled();
  });
});

describe("Login, e-mail field", () => {
  it("checks on leaving, clears on typing and on leaving it empty", async () => {
    const user = show();
    await user.type(field("E-mail"), "ana@");
    await user.tab();
    expect(screen.getByRole("alert")).toHaveTextContent("E-mail em formato inválido.");
    await user.type(field("E-mail"), "i");
    expect(screen.queryByRole("alert")).toBeNull();
    await user.tab();
    expect(screen.getByRole("alert")).toHaveTextContent("E-mail em formato inválido.");
    await user.clear(field("E-mail"));
    await user.tab();
    expect(screen.queryByRole("alert")).toBeNull();
    await user.type(field("E-mail"), "ana@igreja.com.br");
    await user.tab();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("Login, mode switch", () => {
  it("keeps the typed values and clears both messages", async () => {
    vi.mocked(signInWithPassword).mockResolvedValue(WRONG_PASSWORD);
    const user = show();
    await fill(user, { "E-mail": "ana@igreja.com", Senha: "segredo" });
    await user.click(submitButton());
    await fill(user, { "E-mail": "ana@igreja" });
    await user.tab();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      "E-mail em formato inválido.",
      "E-mail ou senha incorretos. Confira os dois e tente novamente.",
    ]);

    await user.click(screen.getByRole("button", { name: "Criar conta" }));
    expect(screen.queryAllByRole("alert")).toEqual([]);
    expect(screen.getByText("CRIAR CONTA")).toBeInTheDocument();
    expect(field("Nome completo").value).toBe("");
    expect(field("E-mail").value).toBe("ana@igreja");
    expect(field("Senha").value).toBe("segredo");
    expect(submitButton()).toHaveTextContent("Criar conta");

    await user.click(screen.getByRole("button", { name: "Fazer login" }));
    expect(screen.queryByLabelText("Nome completo")).toBeNull();
    expect(screen.getByText("BEM-VINDO")).toBeInTheDocument();
    expect(field("E-mail").value).toBe("ana@igreja");
  });
});

describe("Login, create account", () => {
  async function createMode() {
    const user = show();
    await user.click(screen.getByRole("button", { name: "Criar conta" }));
    return user;
  }

  it("capitalises the name on leaving the field", async () => {
    const user = await createMode();
    await user.type(field("Nome completo"), "  maria  DA silva ");
    await user.tab();
    expect(field("Nome completo").value).toBe("Maria da Silva");
  });

  it.each<[string, Record<string, string>, string]>([
    ["the address is tested before the name", { "E-mail": "ana", Senha: "x", "Nome completo": "   " }, "E-mail em formato inválido."],
    ["a name of blanks only", { "E-mail": "ana@igreja.com", Senha: "x", "Nome completo": "   " }, "Informe seu nome."],
  ])("%s", async (_case, values, message) => {
    const user = await createMode();
    // The name is typed last and never left, so it is not tidied to empty.
    await fill(user, values);
    fireEvent.submit(submitButton().form!);
    expect(await screen.findByRole("alert")).toHaveTextContent(message);
    expect(signUp).not.toHaveBeenCalled();
  });

  it.each<[string, Pair<AuthAnswer>, string | null]>([
    ["the address must be confirmed first", answer(null), "Verifique seu e-mail para confirmar a conta."],
    ["an address already registered", refusal("User already registered", "user_already_exists", 422), 'Já existe uma conta com este e-mail. Use "Fazer login" para entrar com ela.'],
    ["the backend out of reach", UNREACHABLE, "Não foi possível conectar ao servidor. Verifique sua conexão com a internet e tente novamente."],
    ["a session", answer(SESSION), null],
  ])("%s", async (_case, reply, message) => {
    vi.mocked(signUp).mockResolvedValue(reply);
    const user = await createMode();
    await fill(user, { "Nome completo": "joão y maria", "E-mail": "joao@igreja.com", Senha: "segredo" });
    // Submitted with Enter from the password field: the name was never left.
    fireEvent.submit(submitButton().form!);
    await act(async () => {});
    expect(signUp).toHaveBeenCalledWith("joao@igreja.com", "segredo", "João y Maria");
    expect(field("Nome completo").value).toBe("João y Maria");
    if (message) {
      expect(screen.getByRole("alert")).toHaveTextContent(message);
      if (reply.error) expect(console.warn).toHaveBeenCalledWith("[Login] criar conta falhou:", reply.error);
      expect(screen.getByText("CRIAR CONTA")).toBeInTheDocument();
      expect(onSuccess).not.toHaveBeenCalled();
    } else {
      expect(useAuthStore.getState().session).toBe(SESSION);
      expect(onSuccess).toHaveBeenCalledTimes(1);
    }
    void user;
  });
});
