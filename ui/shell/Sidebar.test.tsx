import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Loaded once, ahead of the mocks: the tests load the side bar afresh, and the
// mocked modules must keep handing out the stand-ins the tests steer.
const fakes = await vi.hoisted(() => import("../test/shellFakes"));
const appVersion = vi.hoisted(() => vi.fn(async (): Promise<string> => "0.6.0"));
vi.mock("../data/sessionPlace", () => fakes.sessionPlaceModule());
vi.mock("../data/db", () => fakes.dbModule());
vi.mock("../host/app", () => ({ appVersion }));
// Completed syncs, told by the test.
const syncs = vi.hoisted(() => ({ listeners: new Set<(orgId: string) => void>() }));
vi.mock("../data/sync", () => ({
  subscribeSyncCompleted: (listener: (orgId: string) => void) => {
    syncs.listeners.add(listener);
    return () => void syncs.listeners.delete(listener);
  },
}));
const { fakeClient, fakeDb } = fakes;

const ORG = "0a000000-0000-4000-8000-000000000001";
const OTHER_ORG = "0a000000-0000-4000-8000-000000000002";

/** A local-time instant of 20 Dec 2026 ("09:15:00"). */
function at(clock: string): Date {
  const [hh, mm, ss = "0"] = clock.split(":");
  return new Date(2026, 11, 20, Number(hh), Number(mm), Number(ss));
}

function service(id: string, name: string, start: string, end: string, org = ORG) {
  return { id, org_id: org, name, scheduled_at: at(start).toISOString(), scheduled_end: at(end).toISOString() };
}

function show(path = "/library") {
  const router = createMemoryRouter(
    [
      { path: "/*", element: <Sidebar /> },
      { path: "/services/:id", element: <Sidebar /> },
    ],
    { initialEntries: [path] },
  );
  const view = render(<RouterProvider router={router} />);
  return { router, ...view };
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

function card() {
  return document.querySelector(".next-service");
}

let Sidebar: typeof import("./Sidebar").Sidebar;

// Each test starts as a new run: no organisation name or version read yet.
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  ({ Sidebar } = await import("./Sidebar"));
  localStorage.clear();
  fakeDb.state.playlists = [];
  fakeDb.state.fail = null;
  fakeDb.select.mockClear();
  fakeClient.orgNames.clear();
  fakeClient.orgReads.length = 0;
  vi.mocked(appVersion).mockResolvedValue("0.6.0");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("next-service card", () => {
  it.each([
    ["10:30", "Ao vivo", "Culto da manhã", "10h00 – 11h00"],
    ["09:15", "Em breve", "Culto da manhã", "45 min · às 10h00"],
    ["09:00:30", "Em breve", "Culto da manhã", "60 min · às 10h00"],
    ["08:59:30", null, null, null],
    ["11:00", null, null, null],
  ])("at %s: %s", async (now, label, name, line) => {
    vi.setSystemTime(at(now));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [service("p1", "Culto da manhã", "10:00", "11:00")];
    show();
    await flush();
    if (label === null) {
      expect(card()).toBeNull();
      return;
    }
    expect(card()).toHaveTextContent(label);
    expect(card()).toHaveTextContent(name!);
    expect(card()!.querySelector(".next-service-time")).toHaveTextContent(line!);
  });

  it("of two services running now shows the one that started first, and opens it on click", async () => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [
      service("early", "Primeiro", "09:00", "12:00"),
      service("late", "Segundo", "10:00", "11:00"),
    ];
    const { router } = show();
    await flush();
    expect(card()).toHaveTextContent("Primeiro");
    fireEvent.click(card()!);
    expect(router.state.location.pathname).toBe("/services/early");
    expect(router.state.historyAction).toBe("PUSH");
  });

  it("reads its service for the editor a moment after it shows, once", async () => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [service("p1", "Culto da manhã", "10:00", "11:00")];
    const { CARD_READ_AHEAD_MS } = await import("./sidebarData");
    const { SELECT_PLAYLIST_BY_ID } = await import("../data/statements");
    const reads = () => fakeDb.select.mock.calls.filter(([query]) => query === SELECT_PLAYLIST_BY_ID);
    show();
    await flush();
    expect(card()).not.toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(CARD_READ_AHEAD_MS - 1)));
    expect(reads()).toEqual([]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(reads()).toEqual([[SELECT_PLAYLIST_BY_ID, ["p1"]]]);
    // The card is read again every minute; the cache has not changed.
    await act(async () => void (await vi.advanceTimersByTimeAsync(60_000 + CARD_READ_AHEAD_MS)));
    expect(reads()).toHaveLength(1);
  });

  it("hands focus to the content when a screen is chosen, and to Cultos when the focused card goes", async () => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [service("p1", "Culto da manhã", "10:00", "11:00")];
    const main = document.createElement("main");
    main.id = "conteudo";
    main.tabIndex = -1;
    document.body.append(main);
    try {
      show();
      await flush();
      const cardButton = card() as HTMLButtonElement;
      act(() => cardButton.focus());
      fireEvent.click(cardButton);
      expect(main).toHaveFocus();
      act(() => cardButton.focus());
      // The next read, after 11:00, finds the service over while its card has focus.
      vi.setSystemTime(at("11:00"));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(60_000);
      });
      expect(card()).toBeNull();
      expect(screen.getByRole("link", { name: "Cultos" })).toHaveFocus();
    } finally {
      main.remove();
    }
  });

  it("re-reads the services every minute while shown, and stops when it goes", async () => {
    vi.setSystemTime(at("08:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [service("p1", "Culto da manhã", "10:00", "11:00")];
    const { unmount } = show();
    await flush();
    expect(card()).toBeNull();
    expect(fakeDb.select).toHaveBeenCalledTimes(1);
    expect(fakeDb.select).toHaveBeenCalledWith("SELECT * FROM playlists WHERE org_id = ? ORDER BY scheduled_at ASC", [ORG]);

    // 59 s later nothing is read again; at 60 s it reads again.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(59_999);
    });
    expect(fakeDb.select).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(fakeDb.select).toHaveBeenCalledTimes(2);
    expect(card()).toBeNull();

    // The next read happens at 09:31: 29 minutes before the start.
    vi.setSystemTime(at("09:30"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(card()).toHaveTextContent("29 min");
    expect(fakeDb.select).toHaveBeenCalledTimes(3);

    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600_000);
    });
    expect(fakeDb.select).toHaveBeenCalledTimes(3);
  });

  it("re-reads at once when a sync of the selected organisation completes, not for another one", async () => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    // A first start: the cache is empty until the start's sync fills it.
    const { unmount } = show();
    await flush();
    expect(card()).toBeNull();
    fakeDb.state.playlists = [service("p1", "Culto da manhã", "10:00", "11:00")];

    const completed = async (orgId: string) => {
      for (const listener of [...syncs.listeners]) listener(orgId);
      await flush();
    };
    await completed(OTHER_ORG);
    expect(fakeDb.select).toHaveBeenCalledTimes(1);
    expect(card()).toBeNull();
    await completed(ORG);
    expect(card()).toHaveTextContent("Ao vivo");

    unmount();
    expect(syncs.listeners.size).toBe(0);
  });

  it("without a selected organisation neither reads services nor shows the cards", async () => {
    vi.setSystemTime(at("10:30"));
    fakeDb.state.playlists = [service("p1", "Culto", "10:00", "11:00")];
    show();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(120_000);
    });
    expect(fakeDb.select).not.toHaveBeenCalled();
    expect(fakeClient.orgReads).toEqual([]);
    expect(card()).toBeNull();
    expect(document.querySelector(".org-card")).toBeNull();
  });

  it("keeps to the selected organisation's services", async () => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeDb.state.playlists = [service("x", "De outra igreja", "10:00", "11:00", OTHER_ORG)];
    show();
    await flush();
    expect(card()).toBeNull();
  });
});

describe("side bar", () => {
  it("shows the organisation's name, read once per organisation, and the version", async () => {
    localStorage.setItem("harmonela_org_id", ORG);
    fakeClient.orgNames.set(ORG, "Igreja Batista Central");
    const first = show();
    await flush();
    expect(screen.getByText("Igreja Batista Central")).toBeInTheDocument();
    expect(screen.getByText("v0.6.0")).toBeInTheDocument();
    first.unmount();

    show();
    await flush();
    expect(screen.getByText("Igreja Batista Central")).toBeInTheDocument();
    expect(fakeClient.orgReads).toEqual([`organizations:${ORG}`]);
  });

  // The organisation's name comes through the backend client, whose code the
  // start fetches only once today's card is drawn (or known absent).
  it.each([
    ["a service running now", () => [service("p1", "Culto da manhã", "10:00", "11:00")], null],
    ["no service today", () => [], null],
    ["a failed read", () => [], new Error("cache")],
  ])("reads the organisation's name only after the card's first read settles: %s", async (_case, rows, failure) => {
    vi.setSystemTime(at("10:30"));
    localStorage.setItem("harmonela_org_id", ORG);
    fakeClient.orgNames.set(ORG, "Igreja Batista Central");
    let answer: () => void = () => {};
    fakeDb.select.mockImplementationOnce(
      () =>
        new Promise((resolve, reject) => {
          answer = () => (failure ? reject(failure) : resolve(rows()));
        }),
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      show();
      await flush();
      expect(fakeClient.orgReads).toEqual([]);
      answer();
      await flush();
      expect(fakeClient.orgReads).toEqual([`organizations:${ORG}`]);
      if (rows().length > 0) expect(card()).toHaveTextContent("Culto da manhã");
      expect(screen.getByText("Igreja Batista Central")).toBeInTheDocument();
    } finally {
      warn.mockRestore();
    }
  });

  it("waits no longer than the start's limit for a card read that does not answer", async () => {
    localStorage.setItem("harmonela_org_id", ORG);
    fakeClient.orgNames.set(ORG, "Igreja Batista Central");
    fakeDb.select.mockImplementationOnce(() => new Promise(() => {}));
    const { FIRST_CARD_WAIT_MS } = await import("./firstCard");
    show();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FIRST_CARD_WAIT_MS - 1);
    });
    expect(fakeClient.orgReads).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(fakeClient.orgReads).toEqual([`organizations:${ORG}`]);
  });

  it("leaves out the organisation card and the version line when they cannot be read", async () => {
    localStorage.setItem("harmonela_org_id", ORG);
    vi.mocked(appVersion).mockRejectedValue(new Error("host"));
    show();
    await flush();
    expect(fakeClient.orgReads).toEqual([`organizations:${ORG}`]);
    expect(document.querySelector(".org-card")).toBeNull();
    expect(document.querySelector(".app-version")).toBeNull();
    expect(screen.getByRole("button", { name: "Sair" })).toBeInTheDocument();
  });

  it("lists the three sections in order with their addresses", async () => {
    show();
    await flush();
    expect(screen.getAllByRole("link").map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
      ["Biblioteca", "/library"],
      ["Ministérios", "/ministries"],
      ["Cultos", "/services"],
    ]);
  });
});
