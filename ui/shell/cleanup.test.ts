import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanupOrphanedAudio } from "../media/audioStore";
import { cleanupOrphans } from "./cleanup";

const db = vi.hoisted(() => ({ select: vi.fn(), rebuilt: false }));
vi.mock("../data/db", () => ({ getDb: async () => db, cacheRebuiltThisRun: () => db.rebuilt }));
vi.mock("../media/audioStore", () => ({ cleanupOrphanedAudio: vi.fn() }));

let log: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  db.select.mockResolvedValue([{ id: "a" }, { id: "b" }]);
  db.rebuilt = false;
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

  it("a failure (reading the cache or sweeping) is only a warning", async () => {
    const failure = new Error("database is locked");
    db.select.mockRejectedValue(failure);
    await expect(cleanupOrphans()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[cleanup] falha ao limpar órfãos:", failure);
    expect(cleanupOrphanedAudio).not.toHaveBeenCalled();
  });
});
