import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, useLocation, useNavigate, useNavigationType } from "react-router";
import type { Location, NavigateFunction, NavigationType } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthRetryableFetchError } from "@supabase/supabase-js";
import { useAuthStore } from "../data/authStore";
import { useOnlineStore } from "../data/online";
import { syncOrg } from "../data/sync";
import { SESSION, fakeClient, fakeDb } from "../test/shellFakes";
import type { FirstCardGate } from "./firstCard";

vi.mock("../data/sessionPlace", () => import("../test/shellFakes").then((f) => f.sessionPlaceModule()));
vi.mock("../data/db", () => import("../test/shellFakes").then((f) => f.dbModule()));
// A new start's wait for today's card in each test.
const gate = vi.hoisted(() => ({ current: null as FirstCardGate | null }));
vi.mock("./firstCard", async (original) => ({
  ...(await original<typeof import("./firstCard")>()),
  firstCardSettled: () => gate.current!.settled(),
  afterFirstCard: () => gate.current!.after(),
}));
const { createFirstCardGate } = await vi.importActual<typeof import("./firstCard")>("./firstCard");
const { processBackend } = await import("../data/sessionPlace");
vi.mock("../data/sync", () => ({ syncOrg: vi.fn(async () => {}), subscribeSyncCompleted: vi.fn(() => () => {}) }));
vi.mock("../media/audioStore", () => ({
  cleanupOrphanedAudio: vi.fn(async () => 0),
  listAudioFiles: vi.fn(async () => new Map()),
  subscribeAudioChanges: vi.fn(() => () => {}),
}));
vi.mock("../host/app", () => ({ appVersion: vi.fn(async () => "0.6.0") }));
// The account screens are their own subject; here they only mark the place.
vi.mock("../account", () => ({
  Login: () => <p>tela de login</p>,
  OrgSelect: () => <p>tela de organização</p>,
}));
vi.mock("../account/OrgSelect", () => ({ OrgSelect: () => <p>tela de organização</p> }));
vi.mock("../library", () => ({
  Library: () => <h1>Biblioteca</h1>,
  EditSong: () => null,
  scheduleReadAhead: () => () => {},
}));
vi.mock("../ministries", () => ({
  Groups: () => <h1>Ministérios</h1>,
  GroupDetail: () => <h1>Ministério</h1>,
}));

const { preloadScreens } = await import("./routes");
const { AppRoutes, startPath } = await import("./App");

/** What the running router shows, read the way the tests read a router's state. */
interface Shown {
  state: { location: Location; historyAction: NavigationType };
  navigate: NavigateFunction;
  container: HTMLElement;
}

/** The application's routes under a router set up as the application's. */
function start(path: string): Shown {
  const shown = {} as Shown;
  function Probe() {
    shown.state = { location: useLocation(), historyAction: useNavigationType() };
    shown.navigate = useNavigate();
    return null;
  }
  const { container } = render(
    <MemoryRouter initialEntries={[path]} useTransitions={false}>
      <AppRoutes />
      <Probe />
    </MemoryRouter>,
  );
  shown.container = container;
  return shown;
}

/** Lets the session request and the effects after it settle. */
async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

/** Lets the chunks of the screens that no start shows arrive and render. */
async function screensArrive() {
  await act(() => preloadScreens());
  await settle();
}

function storedSession(session: typeof SESSION | null) {
  fakeClient.storedSession.mockResolvedValue(session);
  fakeClient.client.auth.getSession.mockResolvedValue({ data: { session }, error: null });
}

let readyCount = 0;
const onReady = () => void (readyCount += 1);

beforeEach(() => {
  vi.useFakeTimers();
  gate.current = createFirstCardGate();
  useAuthStore.setState({ user: null, session: null, loading: true });
  localStorage.clear();
  readyCount = 0;
  fakeClient.client.auth.getSession.mockClear();
  fakeClient.storedSession.mockReset().mockResolvedValue(null);
  fakeClient.storedSessionNow.mockReset().mockReturnValue(undefined);
  useOnlineStore.setState({ online: true });
  vi.mocked(syncOrg).mockClear();
  window.addEventListener("harmonela-ready", onReady);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  window.removeEventListener("harmonela-ready", onReady);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("routes", () => {
  it.each(["/", "/add"])("%s lands on /library by replacing the entry", async (path) => {
    storedSession(SESSION);
    const router = start(path);
    await settle();
    expect(router.state.location.pathname).toBe("/library");
    expect(router.state.historyAction).toBe("REPLACE");
    expect(screen.getByRole("heading", { name: "Biblioteca" })).toBeInTheDocument();
  });

  it.each([
    ["/services/5e000000-0000-4000-8000-000000000001", "Cultos"],
    ["/ministries/abc", "Ministérios"],
    ["/library", "Biblioteca"],
  ])("%s marks %s as the active entry", async (path, active) => {
    storedSession(SESSION);
    start(path);
    await settle();
    const links = screen.getAllByRole("link");
    const marked = links.filter((a) => a.classList.contains("active")).map((a) => a.textContent);
    expect(marked).toEqual([active]);
  });

  it("shows the manage placeholder inside the frame, and a way back on an unknown path", async () => {
    storedSession(SESSION);
    const router = start("/manage");
    await settle();
    expect(screen.getByText("Organização")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();

    await act(() => router.navigate("/nada/aqui"));
    expect(screen.queryByRole("button", { name: "Sair" })).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("link", { name: "Voltar para a biblioteca" }));
    await settle();
    expect(router.state.location.pathname).toBe("/library");
  });

  it("the preview page needs no session", async () => {
    start("/preview/download");
    await screensArrive();
    expect(screen.getByRole("heading", { name: "Download badge — sempre visível" })).toBeInTheDocument();
    expect(fakeClient.client.auth.getSession).not.toHaveBeenCalled();
  });

  // Their code is fetched with the first visit: the place holds until it comes.
  it.each([
    ["/ministries", "heading", "Ministérios"],
    ["/ministries/abc", "heading", "Ministério"],
    ["/org", "paragraph", "tela de organização"],
  ])("%s shows its screen once its code has arrived", async (path, role, name) => {
    storedSession(SESSION);
    start(path);
    await settle();
    await screensArrive();
    const shown = role === "heading" ? screen.getByRole("heading", { name }) : screen.getByText(name);
    expect(shown).toBeInTheDocument();
  });
});

describe("AppRoot", () => {
  it("without a stored session goes to /login, and the splash is told both there and by the root", async () => {
    storedSession(null);
    const router = start("/");
    expect(readyCount).toBe(0);
    await settle();
    expect(router.state.location.pathname).toBe("/login");
    expect(screen.getByText("tela de login")).toBeInTheDocument();
    expect(readyCount).toBeGreaterThanOrEqual(1);
    expect(syncOrg).not.toHaveBeenCalled();
  });

  it("shows nothing while the stored session is read, then the frame; the sync runs for the stored organisation", async () => {
    const org = "0a000000-0000-4000-8000-000000000001";
    localStorage.setItem("harmonela_org_id", org);
    let answer!: (v: typeof SESSION) => void;
    fakeClient.storedSession.mockReturnValue(new Promise((r) => (answer = r)));
    const { container } = start("/library");
    await settle();
    expect(container).toBeEmptyDOMElement();
    expect(readyCount).toBe(0);

    answer(SESSION);
    await settle();
    expect(readyCount).toBe(1);
    expect(screen.getByRole("heading", { name: "Biblioteca" })).toBeInTheDocument();
    expect(syncOrg).toHaveBeenCalledWith(org);
    // A token good for a while: nothing asked of the auth service.
    expect(fakeClient.client.auth.getSession).not.toHaveBeenCalled();
  });

  it("with a local copy, the backend client and the sync wait for today's card, and start once it is drawn", async () => {
    vi.setSystemTime(new Date("2026-12-20T10:30:00"));
    localStorage.setItem("harmonela_org_id", "0a000000-0000-4000-8000-000000000001");
    fakeDb.state.playlists = [
      {
        id: "p1",
        org_id: "0a000000-0000-4000-8000-000000000001",
        name: "Culto da manhã",
        scheduled_at: new Date("2026-12-20T10:00:00").toISOString(),
        scheduled_end: new Date("2026-12-20T11:00:00").toISOString(),
      },
    ];
    // The side bar's read of the services waits for the test.
    let answer: () => void = () => {};
    const held = new Promise<void>((r) => (answer = r));
    fakeDb.select.mockImplementation(async (query) => {
      if (!query.startsWith("SELECT * FROM playlists")) return [];
      await held;
      return fakeDb.state.playlists;
    });
    vi.mocked(processBackend).mockClear();
    fakeClient.storedSessionNow.mockReturnValue(SESSION);
    try {
      start("/library");
      await settle();
      expect(screen.getByRole("heading", { name: "Biblioteca" })).toBeInTheDocument();
      expect(readyCount).toBe(1);
      expect(syncOrg).not.toHaveBeenCalled();
      expect(processBackend).not.toHaveBeenCalled();

      answer();
      await settle();
      expect(document.querySelector(".next-service")).toHaveTextContent("Culto da manhã");
      expect(syncOrg).toHaveBeenCalledTimes(1);
      expect(processBackend).toHaveBeenCalled();
    } finally {
      fakeDb.state.playlists = [];
    }
  });

  it("with the stored session known at once, the start's first render shows the frame and lets the splash go", () => {
    fakeClient.storedSessionNow.mockReturnValue(SESSION);
    start("/library");
    expect(screen.getByRole("heading", { name: "Biblioteca" })).toBeInTheDocument();
    expect(readyCount).toBe(1);
    expect(fakeClient.storedSession).not.toHaveBeenCalled();
  });

  it.each([
    ["/", null, "/login"],
    ["/", SESSION, "/"],
    ["/", undefined, "/"],
    // Another route (a reload after the page died) goes through the root.
    ["/services", null, "/services"],
  ])("the start on %s with the stored session %o known opens %s", (path, known, expected) => {
    expect(startPath(path, known)).toBe(expected);
  });

  it("a failed read of the stored session is logged and ends on /login", async () => {
    const error = new Error("chaveiro");
    fakeClient.storedSession.mockRejectedValue(error);
    const router = start("/library");
    await settle();
    expect(console.warn).toHaveBeenCalledWith("[boot] getSession falhou:", error);
    expect(router.state.location.pathname).toBe("/login");
  });

  it("Sair signs out and the auth notification takes the user to /login", async () => {
    storedSession(SESSION);
    const router = start("/services");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Sair" }));
    await settle();
    expect(fakeClient.client.auth.signOut).toHaveBeenCalled();
    expect(router.state.location.pathname).toBe("/login");
    expect(screen.queryByRole("button", { name: "Sair" })).not.toBeInTheDocument();
    // The subscription ended with the root.
    expect(fakeClient.listeners.size).toBe(0);
  });

  it("an auth notification with a session before the read settles shows the frame; the store's deadline still wins", async () => {
    fakeClient.storedSession.mockReturnValue(new Promise(() => {}));
    const router = start("/library");
    await settle();
    act(() => fakeClient.notify(SESSION));
    expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    expect(router.state.location.pathname).toBe("/library");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(23_000);
    });
    expect(router.state.location.pathname).toBe("/login");
  });

  it("leaving before the read settles drops its result", async () => {
    let answer!: (v: null) => void;
    fakeClient.storedSession.mockReturnValue(new Promise((r) => (answer = r)));
    const router = start("/library");
    await settle();
    await act(() => router.navigate("/preview/download"));
    answer(null);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(router.state.location.pathname).toBe("/preview/download");
    expect(useAuthStore.getState().loading).toBe(true);
  });

  describe("a stored token that is due", () => {
    const ORG = "0a000000-0000-4000-8000-000000000001";
    const EXPIRED = { ...SESSION, expires_at: Math.floor(Date.now() / 1000) - 60 } as typeof SESSION;
    const RENEWED = { ...SESSION, access_token: "access-2", refresh_token: "refresh-2" } as typeof SESSION;
    const unreachable = { data: { session: null }, error: new AuthRetryableFetchError("Failed to fetch", 0) };

    beforeEach(() => {
      localStorage.setItem("harmonela_org_id", ORG);
      fakeClient.storedSession.mockResolvedValue(EXPIRED);
    });

    it("out of reach: the frame on the stored user, no sync until the client reports a renewal", async () => {
      fakeClient.client.auth.getSession.mockResolvedValue(unreachable);
      const router = start("/library");
      await settle();
      expect(router.state.location.pathname).toBe("/library");
      expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
      expect(useAuthStore.getState().user?.id).toBe(SESSION.user.id);
      expect(syncOrg).not.toHaveBeenCalled();

      // The client's own "no session" while the store still holds it: still signed in.
      act(() => fakeClient.notify(null, "INITIAL_SESSION"));
      await settle();
      expect(router.state.location.pathname).toBe("/library");
      // A sign-in notification is no renewal.
      act(() => fakeClient.notify(EXPIRED, "SIGNED_IN"));
      await settle();
      expect(syncOrg).not.toHaveBeenCalled();

      act(() => fakeClient.notify(RENEWED, "TOKEN_REFRESHED"));
      await settle();
      expect(useAuthStore.getState().session?.access_token).toBe("access-2");
      expect(syncOrg).toHaveBeenCalledTimes(1);
      expect(syncOrg).toHaveBeenCalledWith(ORG);
    });

    it("offline: the frame at once without asking the auth service; the sync runs when the network returns", async () => {
      useOnlineStore.setState({ online: false });
      const router = start("/services");
      await settle();
      expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
      expect(fakeClient.client.auth.getSession).not.toHaveBeenCalled();
      expect(syncOrg).not.toHaveBeenCalled();

      fakeClient.client.auth.getSession.mockResolvedValue({ data: { session: RENEWED }, error: null });
      act(() => useOnlineStore.setState({ online: true }));
      await settle();
      expect(fakeClient.client.auth.getSession).toHaveBeenCalled();
      expect(syncOrg).toHaveBeenCalledWith(ORG);
      expect(router.state.location.pathname).toBe("/services");
    });

    it("refused: /login once the client has removed the stored session, with no sync", async () => {
      fakeClient.client.auth.getSession.mockImplementation(async () => {
        fakeClient.storedSession.mockResolvedValue(null);
        return { data: { session: null }, error: null };
      });
      const router = start("/library");
      await settle();
      expect(router.state.location.pathname).toBe("/login");
      expect(syncOrg).not.toHaveBeenCalled();
    });

    it("a silent auth service: the frame at once, not after the renewal's wait; the sync waits for it", async () => {
      let renewed!: (v: { data: { session: typeof SESSION }; error: null }) => void;
      fakeClient.client.auth.getSession.mockReturnValue(new Promise((r) => (renewed = r)));
      const router = start("/library");
      await settle();
      expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
      expect(router.state.location.pathname).toBe("/library");
      expect(syncOrg).not.toHaveBeenCalled();
      renewed({ data: { session: RENEWED }, error: null });
      await settle();
      expect(useAuthStore.getState().session?.access_token).toBe("access-2");
      expect(syncOrg).toHaveBeenCalledWith(ORG);
    });
  });
});
