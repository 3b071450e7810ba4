import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { getDb } from "../data/db";
import { useOnlineStore } from "../data/online";
import { createPlaylist, deletePlaylist } from "../data/remote";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { syncOrg } from "../data/sync";
import { invoke } from "../host/core";
import { refreshAudioFolder } from "../media/audioFolder";
import { useToastStore } from "../common/toastStore";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";
import { FIRST_ROWS, Playlists } from "./Playlists";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}) }));
vi.mock("../data/remote", async (importActual) => ({
  ...(await importActual<typeof import("../data/remote")>()),
  createPlaylist: vi.fn(),
  updatePlaylist: vi.fn(),
  deletePlaylist: vi.fn(),
}));

const ORG = "0a000000-0000-4000-8000-000000000001";
const song = (n: number) => `50000000-0000-4000-8000-00000000000${n}`;
const service = (n: number) => `5e000000-0000-4000-8000-00000000000${n}`;
const local = (d: number, h: number, mi = 0) => new Date(2026, 11, d, h, mi).toISOString();
// Wednesday 16 December 2026, 10:00 local time.
const NOW = new Date(2026, 11, 16, 10, 0);

let host: HostDouble;

beforeAll(async () => {
  host = createHostDouble();
  vi.mocked(invoke).mockImplementation(host.invoke);
  await getDb();
});
afterAll(() => host.dispose());

beforeEach(() => {
  vi.mocked(invoke).mockImplementation(host.invoke);
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  localStorage.setItem(ORG_ID_KEY, ORG);
  useOnlineStore.setState({ online: true });
  useToastStore.setState({ items: [] });
  const db = host.database();
  db.exec("DELETE FROM playlist_songs; DELETE FROM playlists; DELETE FROM songs;");
  nodeFs.rmSync(audioDir(), { recursive: true, force: true });
  vi.mocked(syncOrg).mockReset().mockResolvedValue(undefined);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function audioDir() {
  return nodePath.join(host.dir("AppLocalData"), "audio");
}

interface Seed {
  services: [id: string, name: string, at: string, end: string][];
  /** [service, section, song, position] */
  entries?: [string, string, string, number][];
  downloaded?: string[];
}

async function seed({ services, entries = [], downloaded = [] }: Seed) {
  const db = host.database();
  for (let n = 1; n <= 6; n++) {
    db.prepare(
      "INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
    ).run(song(n), ORG, `https://youtu.be/v${n}`, `Música ${n}`, "Artista", NOW.toISOString(), NOW.toISOString());
  }
  for (const [id, name, at, end] of services) {
    db.prepare(
      "INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
    ).run(id, ORG, name, at, end, NOW.toISOString(), NOW.toISOString());
  }
  for (const [playlist, section, songId, position] of entries) {
    db.prepare("INSERT INTO playlist_songs (playlist_id, section_id, song_id, position) VALUES (?, ?, ?, ?)").run(
      playlist,
      section,
      songId,
      position,
    );
  }
  nodeFs.mkdirSync(audioDir(), { recursive: true });
  for (const id of downloaded) nodeFs.writeFileSync(nodePath.join(audioDir(), `${id}.m4a`), "x");
  await refreshAudioFolder();
}

function start() {
  const router = createMemoryRouter(
    [
      { path: "/services", element: <Playlists /> },
      { path: "/services/:id", element: <p>editor</p> },
    ],
    { initialEntries: ["/services"] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

const card = (name: string) => screen.getByText(name).closest<HTMLElement>("[data-service-id]")!;

describe("services list", () => {
  it("shows today's cards, upcoming rows and the past folded away, with counts from one read of all entries", async () => {
    await seed({
      services: [
        [service(1), "Culto antigo", local(1, 9), local(1, 11)],
        [service(2), "Ensaio de ontem", local(15, 19), local(15, 21)],
        [service(3), "Culto da manhã", local(16, 9), local(16, 11)],
        [service(4), "Culto da noite", local(16, 19, 30), local(16, 21)],
        [service(5), "Vigília", local(18, 22), local(18, 23, 30)],
        [service(6), "Manhã cedo", local(16, 6), local(16, 7)],
      ],
      entries: [
        // One song in two sections counts twice; a downloaded song once per row.
        [service(3), "a", song(1), 1],
        [service(3), "b", song(1), 2],
        [service(3), "b", song(2), 3],
        [service(5), "a", song(3), 1],
      ],
      downloaded: [song(1)],
    });
    const selects = () => host.calls.filter((c) => c.cmd === "db.select").length;
    const before = selects();
    start();
    await screen.findByText("Culto da manhã");
    expect(selects() - before).toBe(2);

    const morning = card("Culto da manhã");
    expect(morning).toHaveTextContent("HOJEAcontecendo agora");
    expect(morning).toHaveTextContent("Quarta · 09h00 – 11h00");
    expect(morning).toHaveTextContent("3 músicas · 2/3 baixadas");
    const evening = card("Culto da noite");
    expect(evening).toHaveTextContent("Começa às 19h30");
    expect(evening).toHaveTextContent("0 músicas");
    expect(evening).not.toHaveTextContent("baixadas");

    const upcoming = card("Vigília");
    expect(upcoming).toHaveTextContent("Sexta, 18 de dez · 22h00 – 23h30 · 0/1 baixadas");
    expect(screen.getByText("EM BREVE")).toBeInTheDocument();

    // Past: collapsed, then most recent first (the early service of today ended already).
    expect(screen.queryByText("Manhã cedo")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: /PASSADOS · 3/ }));
    const past = screen.getAllByRole("link").filter((el) => el.closest(".services-past"));
    expect(past.map((el) => within(el).getByRole("heading").textContent)).toEqual(["Manhã cedo", "Ensaio de ontem", "Culto antigo"]);
    expect(screen.queryByText("Nenhum culto agendado.")).toBeNull();
  });

  it("shows the empty state when only past services exist, with the link only while online", async () => {
    await seed({ services: [1, 2, 3].map((n) => [service(n), `Passado ${n}`, local(n, 9), local(n, 10)] as Seed["services"][0]) });
    start();
    expect(await screen.findByText("Nenhum culto agendado.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Criar primeiro culto" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /PASSADOS · 3/ })).toHaveAttribute("aria-expanded", "false");
    act(() => useOnlineStore.setState({ online: false }));
    expect(screen.queryByRole("button", { name: "Criar primeiro culto" })).toBeNull();
    expect(screen.getByRole("button", { name: "Novo culto" })).toBeDisabled();
  });

  it("opens the service on a click on its card, not on a click on its menu", async () => {
    await seed({ services: [[service(5), "Vigília", local(18, 22), local(18, 23)]] });
    const router = start();
    const user = userEvent.setup();
    await user.click(within(await screen.findByText("Vigília").then(() => card("Vigília"))).getByRole("button", { name: "Mais ações" }));
    expect(router.state.location.pathname).toBe("/services");
    await user.click(screen.getByText("Vigília"));
    expect(router.state.location.pathname).toBe(`/services/${service(5)}`);
  });
});

describe("deleting from the card menu", () => {
  async function confirmDelete(name: string) {
    const user = userEvent.setup();
    await screen.findByText(name);
    await user.click(within(card(name)).getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: /Excluir/ }));
    await user.click(screen.getByRole("button", { name: "Excluir" }));
  }

  it("keeps the menu open with the refusal's words and the service in place", async () => {
    await seed({ services: [[service(5), "Vigília", local(18, 22), local(18, 23)]] });
    vi.mocked(deletePlaylist).mockResolvedValue({ data: { ok: false, error: "forbidden" }, error: null });
    start();
    await confirmDelete("Vigília");
    expect(await screen.findByRole("alert")).toHaveTextContent("Você não tem permissão para excluir cultos.");
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    expect(host.database().prepare("SELECT COUNT(*) AS n FROM playlists").get()).toEqual({ n: 1 });
    expect(syncOrg).not.toHaveBeenCalled();
    // Closing the menu forgets the failure.
    const user = userEvent.setup();
    await user.keyboard("{Escape}");
    await user.click(within(card("Vigília")).getByRole("button", { name: "Mais ações" }));
    await user.click(screen.getByRole("menuitem", { name: /Excluir/ }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("closes the menu and drops the service when the backend deleted it, even when the sync after it fails", async () => {
    await seed({
      services: [[service(5), "Vigília", local(18, 22), local(18, 23)]],
      entries: [[service(5), "a", song(1), 1]],
    });
    vi.mocked(deletePlaylist).mockResolvedValue({ data: { ok: true }, error: null });
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync: rede indisponível"));
    start();
    await confirmDelete("Vigília");
    await waitFor(() => expect(screen.queryByText("Vigília")).toBeNull());
    expect(screen.queryByRole("menu")).toBeNull();
    expect(deletePlaylist).toHaveBeenCalledWith(service(5));
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(host.database().prepare("SELECT COUNT(*) AS n FROM playlist_songs").get()).toEqual({ n: 0 });
    expect(useToastStore.getState().items.map((t) => t.title)).toEqual(["Culto excluído"]);
  });
});

describe("creating from the list", () => {
  async function fillAndCreate(name: string) {
    const user = userEvent.setup();
    await screen.findByText("Nenhum culto agendado.");
    await user.click(screen.getByRole("button", { name: "Novo culto" }));
    const dialog = screen.getByRole("dialog", { name: "Novo culto" });
    expect(within(dialog).getByPlaceholderText("Domingo Manhã, Vigília, Ensaio…")).toHaveFocus();
    await user.type(within(dialog).getByPlaceholderText("Domingo Manhã, Vigília, Ensaio…"), name);
    await user.click(within(dialog).getByRole("button", { name: "Criar" }));
    return dialog;
  }

  it("sends today 09:00–11:00 as UTC text, then syncs and reloads, staying on the list", async () => {
    await seed({ services: [] });
    vi.mocked(createPlaylist).mockImplementation(async (_org, fields) => {
      host
        .database()
        .prepare("INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .run(service(7), ORG, fields.name.trim(), fields.scheduledAt, fields.scheduledEnd, "x", "x");
      return { data: { ok: true, id: service(7) }, error: null };
    });
    const router = start();
    await fillAndCreate("  Culto de quarta ");
    expect(await screen.findByText("Culto de quarta")).toBeInTheDocument();
    expect(createPlaylist).toHaveBeenCalledWith(ORG, {
      name: "Culto de quarta",
      scheduledAt: local(16, 9),
      scheduledEnd: local(16, 11),
    });
    expect(syncOrg).toHaveBeenCalledWith(ORG);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(router.state.location.pathname).toBe("/services");
  });

  it("does not let the first load, answering after the reload of a save, draw its older list", async () => {
    await seed({ services: [] });
    // The first read of the services is answered from the database at once
    // but delivered only when the test says so.
    let release!: () => void;
    const gate = new Promise<void>((res) => (release = res));
    let held = false;
    vi.mocked(invoke).mockImplementation(async (cmd, args) => {
      const answer = await host.invoke(cmd, args);
      if (!held && cmd === "db.select" && String(args?.["query"]).startsWith("SELECT * FROM playlists")) {
        held = true;
        await gate;
      }
      return answer as never;
    });
    vi.mocked(createPlaylist).mockImplementation(async (_org, fields) => {
      host
        .database()
        .prepare("INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .run(service(7), ORG, fields.name, fields.scheduledAt, fields.scheduledEnd, "x", "x");
      return { data: { ok: true, id: service(7) }, error: null };
    });
    start();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Novo culto" }));
    await user.type(screen.getByPlaceholderText("Domingo Manhã, Vigília, Ensaio…"), "Ensaio");
    await user.click(screen.getByRole("button", { name: "Criar" }));
    expect(await screen.findByText("Ensaio")).toBeInTheDocument();
    await act(async () => release());
    await act(async () => {});
    expect(screen.getByText("Ensaio")).toBeInTheDocument();
    expect(screen.queryByText("Nenhum culto agendado.")).toBeNull();
  });

  it("keeps the dialog open with the refusal's words, and reads Salvando… while the call runs", async () => {
    await seed({ services: [] });
    let answer!: (v: Awaited<ReturnType<typeof createPlaylist>>) => void;
    vi.mocked(createPlaylist).mockImplementation(() => new Promise((res) => (answer = res)));
    start();
    const dialog = await fillAndCreate("Ensaio");
    expect(within(dialog).getByRole("button", { name: "Salvando…" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "Cancelar" })).toBeDisabled();
    await act(async () => answer({ data: { ok: false, error: "forbidden" }, error: null }));
    expect(within(dialog).getByRole("alert")).toHaveTextContent("Você não tem permissão para criar cultos.");
    expect(within(dialog).getByRole("button", { name: "Criar" })).toBeEnabled();
    expect(syncOrg).not.toHaveBeenCalled();
  });

  it("cannot be closed while it saves, so the list still reloads and shows the new service", async () => {
    await seed({ services: [] });
    let answer!: () => void;
    vi.mocked(createPlaylist).mockImplementation(
      (_org, fields) =>
        new Promise((res) => {
          answer = () => {
            host
              .database()
              .prepare("INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
              .run(service(7), ORG, fields.name, fields.scheduledAt, fields.scheduledEnd, "x", "x");
            res({ data: { ok: true, id: service(7) }, error: null });
          };
        }),
    );
    start();
    const dialog = await fillAndCreate("Ensaio");
    const close = within(dialog).getByRole("button", { name: "Fechar" });
    expect(close).toBeDisabled();
    await userEvent.setup().click(close);
    fireEvent.mouseDown(screen.getByTestId("dialog-overlay"));
    expect(screen.getByRole("dialog", { name: "Novo culto" })).toBeInTheDocument();

    await act(async () => answer());
    expect(await screen.findByText("Ensaio")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("Nenhum culto agendado.")).toBeNull();
  });

  it("closes the dialog and says the list may lag when the service was made but the sync failed", async () => {
    await seed({ services: [] });
    vi.mocked(createPlaylist).mockResolvedValue({ data: { ok: true, id: service(7) }, error: null });
    vi.mocked(syncOrg).mockRejectedValue(new Error("sync: tempo esgotado"));
    start();
    await fillAndCreate("Ensaio");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(createPlaylist).toHaveBeenCalledTimes(1);
    expect(useToastStore.getState().items.map((t) => [t.title, t.body])).toEqual([
      ["Culto criado", "Não foi possível sincronizar agora; a lista pode estar desatualizada."],
    ]);
  });
});

describe("a long season of services", () => {
  it("shows every upcoming row, in date order, beyond those of the first drawing", async () => {
    const count = FIRST_ROWS + 5;
    const id = (n: number) => `5e000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
    await seed({
      services: Array.from({ length: count }, (_, i): [string, string, string, string] => [
        id(i),
        `Culto ${i + 1}`,
        local(17 + (i % 14), 19 + Math.floor(i / 14)),
        local(17 + (i % 14), 20 + Math.floor(i / 14)),
      ]),
    });
    start();
    // The rows past the first drawing come in a transition: a loaded machine
    // takes its time.
    await screen.findByText(`Culto ${count}`, undefined, { timeout: 10_000 });
    const shown = [...document.querySelectorAll(".services-rows [data-service-id]")].map((el) => el.getAttribute("data-service-id"));
    const byDate = Array.from({ length: count }, (_, i) => i).sort((a, b) => (a % 14) - (b % 14) || a - b);
    expect(shown).toEqual(byDate.map(id));
  });
});
