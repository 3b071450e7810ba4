import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../host/core";
import { useAudioHost } from "../test/audioFolderFixture";
import type { HostDouble } from "../test/hostDouble";
import {
  cleanupOrphanedAudio,
  makeJobDir,
  deleteSongFile,
  findAudioFile,
  getAudioDir,
  getAudioPath,
  isDownloaded,
  sanitizeFileName,
} from "./audioStore";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const SONG = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
const OTHER = "7d1e2f3a-4b5c-4d6e-9f70-8192a3b4c5d6";
const GONE = "0c9b8a7f-6e5d-4c3b-a291-807f6e5d4c3b";

const folderHost = useAudioHost(vi.mocked(invoke));
const { files, left } = folderHost;
let host: HostDouble;
let audio: string;

beforeEach(() => {
  host = folderHost.host();
  audio = folderHost.dir();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("looking a song up", () => {
  it.each([
    { name: "no audio folder", files: null, found: null },
    { name: "empty folder", files: [], found: null },
    { name: "m4a audio", files: [`${SONG}.m4a`], found: `${SONG}.m4a` },
    { name: "webm audio", files: [`${SONG}.webm`], found: `${SONG}.webm` },
    { name: "only a partial file", files: [`${SONG}.m4a.part`], found: null },
    { name: "fragment and audio", files: [`${SONG}.f140.m4a`, `${SONG}.opus`], found: `${SONG}.opus` },
    { name: "another song's file", files: [`${OTHER}.m4a`], found: null },
    { name: "a name that only starts with the id", files: [`${SONG}x.m4a`, `${SONG}`], found: null },
  ])("$name", async ({ files: present, found }) => {
    if (present) files(...present);
    const expected = found === null ? null : nodePath.join(audio, found);

    expect(await findAudioFile(SONG)).toBe(expected);
    expect(await isDownloaded(SONG)).toBe(found !== null);
    expect(await getAudioPath(SONG)).toBe(expected ?? nodePath.join(audio, `${SONG}.mp3`));
    expect(nodeFs.existsSync(audio)).toBe(present !== null);
  });

  it("gives the folder under the local data directory without creating it", async () => {
    expect(await getAudioDir()).toBe(audio);
    expect(nodeFs.existsSync(audio)).toBe(false);
  });

  it.each([
    ["the listing", "fs.read_dir"],
    ["the path joining", "path.join"],
    ["the directory resolution", "path.resolve_directory"],
  ])("treats a failure of %s as not downloaded", async (_name, cmd) => {
    files(`${SONG}.m4a`);
    host.failWhen((call) => call.cmd === cmd, "permission denied");

    expect(await findAudioFile(SONG)).toBeNull();
    expect(await isDownloaded(SONG)).toBe(false);
  });
});

describe("song ids that are not UUIDs", () => {
  it.each(["..", "../../config/harmonela", "abc", "*", `${SONG}/x`, `${SONG}.m4a`, "", ` ${SONG}`])(
    "%j is never downloaded and never reaches a path",
    async (id) => {
      files(`${id.replace(/[/*]/g, "_") || "_"}.m4a`, `${SONG}.m4a`);
      const before = left();

      expect(await isDownloaded(id)).toBe(false);
      await expect(getAudioPath(id)).rejects.toThrow("id de música inválido");
      await deleteSongFile(id);
      await expect(makeJobDir(audio, id)).rejects.toThrow("id de música inválido");

      expect(left()).toEqual(before);
      const joined = host.calls.filter((c) => c.cmd === "path.join").flatMap((c) => c.args["paths"] as string[]);
      expect(joined.some((piece) => id !== "" && piece.includes(id))).toBe(false);
    },
  );
});

describe("deleteSongFile", () => {
  it("removes the audio and leaves working files and other songs alone", async () => {
    files(`${SONG}.m4a`, `${SONG}.m4a.part`, `${OTHER}.m4a`);
    await deleteSongFile(SONG);
    expect(left()).toEqual([`${SONG}.m4a.part`, `${OTHER}.m4a`]);
  });

  it("does nothing when there is no file", async () => {
    await deleteSongFile(SONG);
    expect(host.calls.map((c) => c.cmd)).not.toContain("fs.remove");
  });

  it("passes a failed removal on", async () => {
    files(`${SONG}.m4a`);
    host.failWhen((call) => call.cmd === "fs.remove", "remove failed: busy");
    await expect(deleteSongFile(SONG)).rejects.toThrow("remove failed: busy");
  });
});

describe("cleanupOrphanedAudio", () => {
  it.each([
    { name: "no audio folder", files: null, known: [], removed: 0, kept: [] },
    {
      name: "audio and working files of a deleted song go",
      files: [`${GONE}.m4a`, `${GONE}.m4a.part`, `${SONG}.webm`],
      known: [SONG],
      removed: 2,
      kept: [`${SONG}.webm`],
    },
    {
      name: "a known song's working files stay",
      files: [`${SONG}.m4a.part`, `${SONG}.f140.m4a`],
      known: [SONG],
      removed: 0,
      kept: [`${SONG}.f140.m4a`, `${SONG}.m4a.part`],
    },
    {
      name: "names without a dot or starting with one are ignored",
      files: [GONE, `.${GONE}.m4a`, ".hidden"],
      known: [],
      removed: 0,
      kept: [`.${GONE}.m4a`, ".hidden", GONE],
    },
    {
      name: "stems that are not 36 hex digits and dashes are never touched",
      files: ["notes.txt", `${GONE.slice(1)}.m4a`, `${GONE.replace("c", "g")}.m4a`, "minha música.mp3"],
      known: [],
      removed: 0,
      kept: [`${GONE.slice(1)}.m4a`, `${GONE.replace("c", "g")}.m4a`, "minha música.mp3", "notes.txt"],
    },
    {
      name: "an upper-case stem is UUID-shaped and, unknown, goes",
      files: [`${GONE.toUpperCase()}.m4a`],
      known: [GONE],
      removed: 1,
      kept: [],
    },
  ])("$name", async ({ files: present, known, removed, kept }) => {
    if (present) files(...present);
    expect(await cleanupOrphanedAudio(new Set(known))).toBe(removed);
    expect(left()).toEqual([...kept].sort());
  });

  it("takes a deleted song's download folder with what it holds; a known song's stays", async () => {
    for (const song of [GONE, SONG]) {
      nodeFs.mkdirSync(nodePath.join(audio, `${song}.job.r1-1`), { recursive: true });
      nodeFs.writeFileSync(nodePath.join(audio, `${song}.job.r1-1`, `${song}.m4a.part`), "x");
    }
    expect(await cleanupOrphanedAudio([SONG])).toBe(1);
    expect(left()).toEqual([`${SONG}.job.r1-1`]);
  });

  it("goes on after a failed removal and counts only what went", async () => {
    files(`${GONE}.m4a`, `${OTHER}.m4a`, `${OTHER}.m4a.part`);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.failWhen((call) => call.cmd === "fs.remove" && String(call.args["path"]).endsWith(`${GONE}.m4a`), "busy");

    expect(await cleanupOrphanedAudio([SONG])).toBe(2);
    expect(left()).toEqual([`${GONE}.m4a`]);
    expect(warn).toHaveBeenCalledWith("[cleanupOrphanedAudio] não foi possível remover", `${GONE}.m4a`, expect.any(Error));
  });

  it("warns and answers what it removed when the folder cannot be listed", async () => {
    files(`${GONE}.m4a`);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.failWhen((call) => call.cmd === "fs.read_dir", "permission denied");

    expect(await cleanupOrphanedAudio([])).toBe(0);
    expect(warn).toHaveBeenCalledWith("[cleanupOrphanedAudio] erro varrendo diretório:", expect.any(Error));
  });
});

describe("sanitizeFileName", () => {
  it.each([
    ["Santo: Ao Vivo?", "Santo_ Ao Vivo_"],
    ['a/b\\c:d*e?f"g<h>i|j', "a_b_c_d_e_f_g_h_i_j"],
    ["Grande é o Senhor", "Grande é o Senhor"],
    ["Aleluia...", "Aleluia"],
    ["Aleluia . . ", "Aleluia"],
    ["  Hosana  ", "Hosana"],
    ["\tHosana\n", "Hosana"],
    [". . .", "fallback-id"],
    ["   ", "fallback-id"],
    ["", "fallback-id"],
    ["con", "_con"],
    ["CoN", "_CoN"],
    ["lpt9", "_lpt9"],
    ["COM1", "_COM1"],
    ["COM0", "COM0"],
    ["LPT10", "LPT10"],
    ["con.", "_con"],
    ["Console", "Console"],
    ["aux ", "_aux"],
    ["x" + ".".repeat(300), "x" + ".".repeat(44)],
    ["?", "_"],
  ])("%j → %j", (title, expected) => {
    expect(sanitizeFileName(title, "fallback-id")).toBe(expected);
  });
});
