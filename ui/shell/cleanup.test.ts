import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanupOrphanedAudio } from "../media/audioStore";
import { cleanupOrphans } from "./cleanup";

const db = vi.hoisted(() => ({ select: vi.fn(), rebuilt: false, synced: new Set<string>() }));
vi.mock("../data/db", () => ({
  getDb: async () => db,
  cacheRebuiltThisRun: () => db.rebuilt,
  getLastSync: async (orgId: string) => (db.synced.has(orgId) ? "2026-12-18T10:00:00.000Z" : null),
}));
const churches = vi.hoisted(() => ({ answer: { data: [{ id: "o1", name: "Igreja" }], error: null } as { data: unknown; error: unknown } }));
vi.mock("../data/remote", () => ({ listOrganizations: async () => churches.answer }));
vi.mock("../media/audioStore", () => ({ cleanupOrphanedAudio: vi.fn() }));

let log: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  db.select.mockResolvedValue([{ id: "a" }, { id: "b" }]);
  db.rebuilt = false;
  db.synced = new Set(["o1"]);
  churches.answer = { data: [{ id: "o1", name: "Igreja" }], error: null };
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("orphan clean-up after the start-up sync", () => {
  it("passes every local song id and reports what it removed", async () => {
    vi.mocked(cleanupOrphanedAudio).mockResolvedValue(3);
    await cleanupOrphans();
    expect(db.select).toHaveBeenCalledWith("SELECT id FROM songs");
    expect(vi.mocked(cleanupOrphanedAudio).mock.calls[0]![0]).toEqual(new Set(["a", "b"]));
    expect(log).toHaveBeenCalledWith("[cleanup] removidos 3 arquivos órfãos de áudio");
  });

  it("says nothing when nothing was removed", async () => {
    vi.mocked(cleanupOrphanedAudio).mockResolvedValue(0);
    await cleanupOrphans();
    expect(log).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });

  it("removes nothing in a run whose cache was made anew (other churches' songs are not back yet)", async () => {
    db.rebuilt = true;
    await cleanupOrphans();
    expect(cleanupOrphanedAudio).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith("[cleanup] cópia local refeita nesta execução; áudios mantidos");
  });

  // Another church of the member never synced into this copy, as after a
  // copy made anew in an earlier run, with only the chosen church back.
  it("removes nothing while the cache lacks one of the member's churches", async () => {
    churches.answer = { data: [{ id: "o1" }, { id: "o2" }], error: null };
    db.synced = new Set(["o1"]);
    await cleanupOrphans();
    expect(cleanupOrphanedAudio).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith("[cleanup] há igrejas ainda não sincronizadas nesta cópia; áudios mantidos");
  });

  it("sweeps once every church of the member is in the cache", async () => {
    churches.answer = { data: [{ id: "o1" }, { id: "o2" }], error: null };
    db.synced = new Set(["o1", "o2"]);
    vi.mocked(cleanupOrphanedAudio).mockResolvedValue(0);
    await cleanupOrphans();
    expect(cleanupOrphanedAudio).toHaveBeenCalledTimes(1);
  });

  it("removes nothing when the member's churches cannot be read", async () => {
    const failure = { message: "Failed to fetch" };
    churches.answer = { data: null, error: failure };
    await cleanupOrphans();
    expect(cleanupOrphanedAudio).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[cleanup] falha ao limpar órfãos:", failure);
  });

  it("a failure (reading the cache or sweeping) is only a warning", async () => {
    const failure = new Error("database is locked");
    db.select.mockRejectedValue(failure);
    await expect(cleanupOrphans()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[cleanup] falha ao limpar órfãos:", failure);
    expect(cleanupOrphanedAudio).not.toHaveBeenCalled();
  });
});
