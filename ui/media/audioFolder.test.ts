import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { useAudioHost } from "../test/audioFolderFixture";
import type { HostCall, HostDouble } from "../test/hostDouble";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const A = "aaaaaaaa-0000-4000-8000-000000000001";
const B = "bbbbbbbb-0000-4000-8000-000000000002";
const C = "cccccccc-0000-4000-8000-000000000003";

const folderHost = useAudioHost(vi.mocked(invoke));
const { files } = folderHost;
let host: HostDouble;
let folder: typeof import("./audioFolder");
let store: typeof import("./audioStore");
let queue: typeof import("./downloadQueue");

beforeEach(async () => {
  host = folderHost.host();
  // The snapshot lives for a run: each test is a new run.
  vi.resetModules();
  folder = await import("./audioFolder");
  store = await import("./audioStore");
  queue = await import("./downloadQueue");
});

afterEach(() => {
  vi.restoreAllMocks();
});

const downloaded = () => [...folder.useAudioFolder.getState().files.keys()].sort();
const listingsOf = (calls: HostCall[]) => calls.filter((c) => c.cmd === "fs.read_dir").length;

describe("the audio folder snapshot", () => {
  it("holds the songs with an audio file, not working files or foreign names, from one listing shared by all askers", async () => {
    files(`${A}.m4a`, `${B}.m4a.part`, `${C}.f140.m4a`, "notes.txt", ".hidden", `${C}x.webm`);
    await Promise.all([folder.loadAudioFolder(), folder.loadAudioFolder(), folder.loadAudioFolder()]);
    expect(downloaded()).toEqual([A]);
    expect(folder.useAudioFolder.getState().files.get(A)).toBe(`${A}.m4a`);
    expect(listingsOf(host.calls)).toBe(1);
  });

  it("is empty and loaded when there is no audio folder yet", async () => {
    await folder.loadAudioFolder();
    expect(folder.useAudioFolder.getState()).toMatchObject({ loaded: true });
    expect(downloaded()).toEqual([]);
  });

  it("follows deletions, downloads and the orphan sweep made through the store", async () => {
    files(`${A}.m4a`, `${B}.webm`);
    await folder.loadAudioFolder();

    await store.deleteSongFile(A);
    // At once, before any new listing answers.
    expect(folder.hasAudioFile(A)).toBe(false);

    files(`${C}.m4a`);
    store.reportAudioChange({ kind: "written", songId: C });
    expect(folder.hasAudioFile(C)).toBe(true);

    expect(await store.cleanupOrphanedAudio([C])).toBe(1);
    await folder.refreshAudioFolder();
    expect(downloaded()).toEqual([C]);
  });

  it("does not let a listing taken before a deletion bring the file back", async () => {
    files(`${A}.m4a`);
    await folder.loadAudioFolder();
    // A listing that answers only after the deletion below.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    vi.mocked(invoke).mockImplementation(async (cmd, args) => {
      if (cmd === "fs.read_dir") {
        const answer = await host.invoke(cmd, args);
        await held;
        return answer as never;
      }
      return host.invoke(cmd, args);
    });
    const stale = folder.refreshAudioFolder();
    await vi.waitFor(() => expect(listingsOf(host.calls)).toBe(2));
    vi.mocked(invoke).mockImplementation(host.invoke);
    await store.deleteSongFile(A);
    release();
    await stale;
    expect(folder.hasAudioFile(A)).toBe(false);
  });

  it("drops a song whose download is cancelled, and keeps its picture when a listing fails", async () => {
    files(`${A}.m4a`, `${B}.m4a`);
    await folder.loadAudioFolder();
    queue.useDownloadQueue.getState().cancel(A);
    expect(folder.hasAudioFile(A)).toBe(false);

    vi.spyOn(console, "warn").mockImplementation(() => {});
    const lift = host.failWhen((c) => c.cmd === "fs.read_dir", "disco indisponível");
    await folder.refreshAudioFolder();
    lift();
    expect(folder.hasAudioFile(B)).toBe(true);
  });
});
