import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostError, invoke } from "../host/core";
import { createFakeProcesses, withProcesses } from "../test/fakeProcesses";
import type { FakeProcesses } from "../test/fakeProcesses";
import { createHostDouble } from "../test/hostDouble";
import type { HostDouble } from "../test/hostDouble";

vi.mock("../host/core", async (importActual) => ({
  ...(await importActual<typeof import("../host/core")>()),
  invoke: vi.fn(),
}));

const SONG = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
const ID = "dQw4w9WgXcQ";

let host: HostDouble;
let procs: FakeProcesses;
let yt: typeof import("./youtube");
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  host = createHostDouble();
  procs = createFakeProcesses();
  vi.mocked(invoke).mockImplementation(withProcesses(host, procs));
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  // Tool readiness is kept for a run: each test is a new run.
  vi.resetModules();
  yt = await import("./youtube");
});

afterEach(() => {
  vi.useRealTimers();
  host.dispose();
  vi.restoreAllMocks();
});

const output = (stdout: string, code: number | null = 0, stderr = "") => ({ code, signal: null, stdout, stderr });

const WATCH = `https://www.youtube.com/watch?v=${ID}`;

// Every link a member may paste or an old row may hold, and what the tools
// get of it: only the watch page rebuilt from the id, or nothing at all.
const LINKS: [string, string, string | (() => string)][] = [
  ["watch link without scheme, extra parameters", `youtube.com/watch?v=${ID}&t=30s`, WATCH],
  ["short link with padding", `  https://youtu.be/${ID}?si=abc \n`, WATCH],
  ["Shorts link", `https://www.youtube.com/shorts/${ID}`, WATCH],
  ["embed link on the mobile site", `m.youtube.com/embed/${ID}?autoplay=1`, WATCH],
  ["v path, scheme and host in capitals", `HTTP://Music.YouTube.com/v/${ID}`, WATCH],
  ["query id before a path id", `https://www.youtube.com/embed/aaaaaaaaaaa?v=${ID}`, WATCH],
  ["a video inside a playlist: the video alone", `https://www.youtube.com/watch?v=${ID}&list=PL0123456789`, WATCH],
  ["empty text", "   ", yt_msg("MSG_NOT_A_URL")],
  ["not a URL", "https://exa mple.com/x", yt_msg("MSG_NOT_A_URL")],
  ["a backslash the tool reads as part of the host", `https://www.youtube.com\\@evil.example/watch?v=${ID}`, yt_msg("MSG_NOT_A_URL")],
  ["a backslash before the path", `https://evil.example\\www.youtube.com/watch?v=${ID}`, yt_msg("MSG_NOT_A_URL")],
  ["a tab inside", `https://www.you\ttube.com/watch?v=${ID}`, yt_msg("MSG_NOT_A_URL")],
  ["a line break inside", `https://www.youtube.com/watch?v=${ID}\n--exec=x`, yt_msg("MSG_NOT_A_URL")],
  ["another scheme", `javascript:alert(1)//youtube.com/watch?v=${ID}`, yt_msg("MSG_NOT_A_URL")],
  ["another scheme with a slash pair", `ftp://youtube.com/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a file address", `file:///home/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["another site", `https://vimeo.com/${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a look-alike host", `https://youtube.com.example.net/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a host that ends like YouTube's", `https://evilyoutube.com/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a trailing dot on the host", `https://youtube.com./watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["an encoded host", `https://www.youtube%2Ecom/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a local address", `http://127.0.0.1/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a port on the right host", `https://youtube.com:8443/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["the default port written out", `https://youtube.com:443/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["user info before the host", `https://evil.example@www.youtube.com/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a host spelt with another alphabet", `https://www.yоutube.com/watch?v=${ID}`, yt_msg("MSG_NOT_YOUTUBE")],
  ["a playlist", "https://www.youtube.com/playlist?list=PL0123456789", yt_msg("MSG_NO_VIDEO_ID")],
  ["a playlist's embed, whose name has an id's shape", "https://www.youtube.com/embed/videoseries?list=PL0123456789", yt_msg("MSG_NO_VIDEO_ID")],
  ["a channel", "https://www.youtube.com/@ministeriozoe", yt_msg("MSG_NO_VIDEO_ID")],
  ["an id too short", "https://youtube.com/watch?v=abc", yt_msg("MSG_NO_VIDEO_ID")],
  ["an 11-character id with a foreign character", "https://youtube.com/watch?v=dQw4w9WgX.Q", yt_msg("MSG_NO_VIDEO_ID")],
  ["a short link with more path", `https://youtu.be/${ID}/x`, yt_msg("MSG_NO_VIDEO_ID")],
  ["no id at all", "https://www.youtube.com/feed/trending", yt_msg("MSG_NO_VIDEO_ID")],
];

describe("a link as the tools get it", () => {
  it.each(LINKS)("%s", (_name, link, expected) => {
    const result = yt.videoLinkOf(link);
    if (typeof expected === "string") expect(result).toEqual({ ok: true, value: { id: ID, url: expected } });
    else expect(result).toEqual({ ok: false, error: expected() });
  });
});

describe("fetchYoutubeMetadata", () => {
  it.each(LINKS)("%s", async (_name, pasted, expected) => {
    procs.onExecute = () => output("Ruja o Leão|||Ministério Zoe|||213\n");
    const result = await yt.fetchYoutubeMetadata(pasted);
    if (typeof expected !== "string") {
      expect(result).toEqual({ ok: false, error: expected() });
      expect(procs.ensured).toEqual([]);
      expect(procs.executed).toEqual([]);
      return;
    }
    // New songs are stored with the rebuilt address too.
    expect(result).toEqual({
      ok: true,
      value: {
        title: "Ruja o Leão",
        artist: "Ministério Zoe",
        thumbnail_url: `https://i.ytimg.com/vi/${ID}/mqdefault.jpg`,
        duration_seconds: 213,
        normalizedUrl: expected,
      },
    });
    expect(procs.executed).toEqual([
      {
        program: "yt-dlp",
        args: ["--ignore-config", "--no-playlist", "--no-download", "--print", "%(title)s|||%(uploader)s|||%(duration)s", "--", expected],
      },
    ]);
  });

  it.each([
    ["title, empty uploader and NA duration", "Santo|||NA|||NA", { title: "Santo", artist: "NA", duration_seconds: 0 }],
    ["empty uploader", "Santo||||||NA\n", { title: "Santo", artist: "", duration_seconds: 0 }],
    ["no title printed: the id", "|||Canal|||61.8", { title: ID, artist: "Canal", duration_seconds: 61 }],
    ["only a title", "Só o título", { title: "Só o título", artist: "", duration_seconds: 0 }],
  ])("reads %s", async (_name, printed, expected) => {
    procs.onExecute = () => output(printed);
    const result = await yt.fetchYoutubeMetadata(`youtu.be/${ID}`);
    expect(result.ok && result.value).toMatchObject(expected);
  });

  it("fails with its message when the tool fails, and logs the tool's errors", async () => {
    procs.onExecute = () => output("", 1, "ERROR: Video unavailable\n");
    expect(await yt.fetchYoutubeMetadata(`youtu.be/${ID}`)).toEqual({ ok: false, error: yt.MSG_METADATA_FAILED });
    expect(errors).toHaveBeenCalledWith("[fetchYoutubeMetadata] yt-dlp failed:", "ERROR: Video unavailable\n");
  });
});

// The message constants, read once the module is loaded.
function yt_msg(name: "MSG_NOT_A_URL" | "MSG_NOT_YOUTUBE" | "MSG_NO_VIDEO_ID") {
  return () => yt[name];
}

describe("the failure texts", () => {
  it("are the sentences the screens show", () => {
    expect([
      yt.MSG_NOT_A_URL,
      yt.MSG_NOT_YOUTUBE,
      yt.MSG_NO_VIDEO_ID,
      yt.MSG_METADATA_FAILED,
      yt.MSG_SEARCH_TIMEOUT,
      yt.MSG_SEARCH_FAILED,
      yt.MSG_PREVIEW_FAILED,
      yt.MSG_NOT_DOWNLOADED,
      yt.MSG_EXPORT_FAILED,
    ]).toEqual([
      "URL inválida. Cole o link completo do YouTube.",
      "URL inválida: apenas links do YouTube são aceitos",
      "Não foi possível identificar o vídeo. Verifique se o link é válido e tente novamente.",
      "Não foi possível buscar as informações do vídeo. Tente novamente.",
      "timeout",
      "yt-dlp failed",
      "Não foi possível carregar a pré-escuta.",
      "Arquivo de áudio não encontrado. Baixe a música primeiro.",
      "Não foi possível exportar a música. Tente novamente.",
    ]);
  });
});

describe("searchYoutube", () => {
  const entry = (fields: Record<string, unknown>) =>
    JSON.stringify({ ie_key: "Youtube", id: ID, title: "Hino", duration: 245.9, uploader: "Coral", ...fields });

  it("gives nothing for empty words without running the tool", async () => {
    expect(await yt.searchYoutube("  \t ")).toEqual({ ok: true, value: [] });
    expect(procs.ensured).toEqual([]);
    expect(procs.runs).toEqual([]);
  });

  it("searches the words as typed and keeps only finished YouTube videos with a video id, in the tool's order", async () => {
    procs.onSpawn = (run) => {
      run.stdout(
        entry({ url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ" }),
        "",
        entry({ id: "live0000000", duration: null }),
        entry({ id: "zero0000000", duration: 0 }),
        entry({ id: "gene0000000", ie_key: "Generic" }),
        entry({ id: "nottitle000", title: "" }),
        "{not json",
        // The address the tool prints is not taken: it is rebuilt from the id.
        entry({ id: "second00000", uploader: undefined, channel: "Canal", url: "https://evil.example/x", webpage_url: "https://youtu.be/second00000" }),
        entry({ id: "not/an-id!!" }),
        entry({ id: "third000000", uploader: "", channel: null, channel_id: "UC123", duration: 60 }),
        entry({ id: "fourth00000", uploader: undefined, duration: "90" }),
        entry({ id: "fifth000000", uploader: undefined, duration: 1 }),
      );
      run.stderr("WARNING: something");
      run.exit(0);
    };
    const result = await yt.searchYoutube("  hino da vitória ");
    expect(procs.runs[0]!.args).toEqual([
      "--ignore-config",
      "--flat-playlist",
      "--dump-json",
      "--socket-timeout",
      "10",
      "--",
      "ytsearch5:  hino da vitória ",
    ]);
    expect(result).toEqual({
      ok: true,
      value: [
        { id: ID, title: "Hino", channel: "Coral", duration: 245, webpage_url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ" },
        { id: "second00000", title: "Hino", channel: "Canal", duration: 245, webpage_url: "https://www.youtube.com/watch?v=second00000" },
        { id: "third000000", title: "Hino", channel: "UC123", duration: 60, webpage_url: "https://www.youtube.com/watch?v=third000000" },
        { id: "fifth000000", title: "Hino", channel: "", duration: 1, webpage_url: "https://www.youtube.com/watch?v=fifth000000" },
      ],
    });
  });

  it("gives the words pasted over several lines as one line", async () => {
    procs.onSpawn = (run) => run.exit(0);
    await yt.searchYoutube("hino\r\nda\nvitória");
    expect(procs.runs[0]!.args.at(-1)).toBe("ytsearch5:hino da vitória");
  });

  it("fails with its log text when the tool fails", async () => {
    procs.onSpawn = (run) => {
      run.stderr("ERROR: network");
      run.exit(2);
    };
    expect(await yt.searchYoutube("hino")).toEqual({ ok: false, error: "yt-dlp failed" });
    expect(errors).toHaveBeenCalledWith("[searchYoutube] yt-dlp error:", "ERROR: network\n");
  });

  it.each([
    ["a refused start", (p: FakeProcesses) => void (p.refuseSpawn = "program not allowed on the configured shell scope: yt-dlp"), "program not allowed on the configured shell scope: yt-dlp"],
    ["a failed read", (p: FakeProcesses) => void (p.onSpawn = (run) => run.fail("failed to read the process output")), "failed to read the process output"],
  ])("fails with the error of %s", async (_name, arrange, message) => {
    arrange(procs);
    expect(await yt.searchYoutube("hino")).toEqual({ ok: false, error: message });
  });

  it("kills a run past 15 seconds and fails with timeout; the late end changes nothing", async () => {
    vi.useFakeTimers();
    const search = yt.searchYoutube("hino");
    await vi.advanceTimersByTimeAsync(14_999);
    const run = procs.runs[0]!;
    expect(run.killed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await search).toEqual({ ok: false, error: "timeout" });
    expect(run.killed).toBe(true);
    run.exit(null);
    expect(errors).not.toHaveBeenCalled();
  });

  it("kills the process as soon as it starts when the limit passed first", async () => {
    vi.useFakeTimers();
    procs.holdSpawns = true;
    const search = yt.searchYoutube("hino");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await search).toEqual({ ok: false, error: "timeout" });
    procs.releaseSpawns();
    await vi.advanceTimersByTimeAsync(0);
    expect(procs.runs[0]!.killed).toBe(true);
  });
});

describe("getPreviewUrl", () => {
  it("asks for the AAC stream of the watch page and gives the first address", async () => {
    procs.onExecute = () => output("  https://rr1.googlevideo.com/a?x=1\nhttps://rr1.googlevideo.com/b\n");
    expect(await yt.getPreviewUrl(ID)).toEqual({ ok: true, value: "https://rr1.googlevideo.com/a?x=1" });
    expect(procs.executed[0]!.args).toEqual([
      "--ignore-config",
      "-f",
      "140/bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio",
      "--get-url",
      "--",
      `https://www.youtube.com/watch?v=${ID}`,
    ]);
  });

  it.each([
    ["the tool fails", output("", 1, "ERROR: private"), ["[getPreviewUrl] yt-dlp failed:", "ERROR: private"]],
    ["the tool prints nothing", output(" \n"), ["[getPreviewUrl] yt-dlp returned empty URL"]],
  ])("fails when %s", async (_name, answer, logged) => {
    procs.onExecute = () => answer;
    expect(await yt.getPreviewUrl(ID)).toEqual({ ok: false, error: "Não foi possível carregar a pré-escuta." });
    expect(errors).toHaveBeenCalledWith(...logged);
  });

  it("runs nothing for an id that is not YouTube's shape", async () => {
    expect(await yt.getPreviewUrl("--exec=x y")).toEqual({ ok: false, error: "Não foi possível carregar a pré-escuta." });
    expect(procs.executed).toEqual([]);
  });
});

describe("exportSongToMp3", () => {
  function downloaded(name = `${SONG}.m4a`): string {
    const dir = nodePath.join(host.dir("AppLocalData"), "audio");
    nodeFs.mkdirSync(dir, { recursive: true });
    nodeFs.writeFileSync(nodePath.join(dir, name), "audio");
    return nodePath.join(dir, name);
  }
  // ffmpeg writes its output, the last argument.
  const ffmpegWrites = (_program: string, args: string[]) => {
    nodeFs.writeFileSync(args.at(-1)!, "mp3");
    return output("");
  };
  // The export's steps as the host saw them, in order.
  const steps = () =>
    vi
      .mocked(invoke)
      .mock.calls.map((c) => c[0])
      .filter((cmd) => ["prepare_export", "ensure_ffmpeg", "process.execute", "finish_export", "discard_export"].includes(cmd));
  const downloadsFolder = () => nodeFs.readdirSync(host.dir("Download")).sort();

  it.each([
    ["a title with forbidden characters", "Santo: Ao Vivo?", [], "Santo_ Ao Vivo_.mp3", "Santo_ Ao Vivo_.mp3"],
    ["an empty title", "", [], `${SONG}.mp3`, `${SONG}.mp3`],
    ["a title whose name is taken, twice", "Santo", ["Santo.mp3", "Santo (2).mp3"], "Santo.mp3", "Santo (3).mp3"],
  ])("writes %s into the Downloads folder, made when missing, under a free name", async (_name, title, taken, fileName, file) => {
    const audio = downloaded();
    if (taken.length > 0) nodeFs.mkdirSync(host.dir("Download"));
    for (const name of taken) nodeFs.writeFileSync(nodePath.join(host.dir("Download"), name), "older");
    procs.onExecute = ffmpegWrites;

    expect(await yt.exportSongToMp3(SONG, title)).toEqual({ ok: true, value: nodePath.join(host.dir("Download"), file) });
    expect(steps()).toEqual(["prepare_export", "ensure_ffmpeg", "process.execute", "finish_export"]);
    const temp = String(host.calls.find((c) => c.cmd === "finish_export")!.args["temp"]);
    expect(host.calls.filter((c) => c.cmd === "finish_export").map((c) => c.args)).toEqual([{ temp, fileName }]);
    expect(procs.executed).toEqual([
      { program: "ffmpeg", args: ["-nostdin", "-i", audio, "-codec:a", "libmp3lame", "-qscale:a", "2", "-n", temp] },
    ]);
    expect(downloadsFolder()).toEqual([...taken, file].sort());
    expect(nodeFs.readFileSync(nodePath.join(host.dir("Download"), file), "utf8")).toBe("mp3");
    for (const name of taken) expect(nodeFs.readFileSync(nodePath.join(host.dir("Download"), name), "utf8")).toBe("older");
  });

  it("refuses a song that is not downloaded (a partial file is not audio)", async () => {
    downloaded(`${SONG}.m4a.part`);
    expect(await yt.exportSongToMp3(SONG, "Santo")).toEqual({ ok: false, error: yt.MSG_NOT_DOWNLOADED });
    expect(steps()).toEqual([]);
  });

  it("passes on the host's refusal to prepare the folder and runs nothing", async () => {
    downloaded();
    const message = "não foi possível criar a pasta de downloads /home/m/Downloads: Permission denied";
    host.failWhen((c) => c.cmd === "prepare_export", message);
    expect(await yt.exportSongToMp3(SONG, "Santo")).toEqual({ ok: false, error: message });
    expect(steps()).toEqual(["prepare_export"]);
  });

  const HOST_ERROR = "download retornou HTTP 404 Not Found — release b6.0 pode não existir";
  it.each([
    [
      "ffmpeg fails after writing part of the file",
      () => {
        procs.onExecute = (program, args) => {
          ffmpegWrites(program, args);
          return output("", 1, "Invalid data found");
        };
      },
      "Não foi possível exportar a música. Tente novamente.",
      ["prepare_export", "ensure_ffmpeg", "process.execute", "discard_export"],
    ],
    [
      "ffmpeg cannot be installed",
      () => {
        procs.onEnsure = () => {
          throw new HostError(HOST_ERROR);
        };
      },
      HOST_ERROR,
      ["prepare_export", "ensure_ffmpeg", "discard_export"],
    ],
    [
      "the host cannot move the file to a name",
      () => {
        procs.onExecute = ffmpegWrites;
        host.failWhen((c) => c.cmd === "finish_export", "não há nome livre para o mp3 em /home/m/Downloads");
      },
      "não há nome livre para o mp3 em /home/m/Downloads",
      ["prepare_export", "ensure_ffmpeg", "process.execute", "finish_export", "discard_export"],
    ],
  ])("when %s, fails with its message and leaves nothing behind", async (_name, arrange, message, expected) => {
    downloaded();
    arrange();
    expect(await yt.exportSongToMp3(SONG, "Santo")).toEqual({ ok: false, error: message });
    expect(steps()).toEqual(expected);
    expect(downloadsFolder()).toEqual([]);
  });

  it("logs ffmpeg's error output, and a failed clean-up without changing the answer", async () => {
    downloaded();
    procs.onExecute = () => output("", 1, "Invalid data found");
    host.failWhen((c) => c.cmd === "discard_export", "arquivo de exportação inválido");
    expect(await yt.exportSongToMp3(SONG, "Santo")).toEqual({ ok: false, error: yt.MSG_EXPORT_FAILED });
    expect(errors).toHaveBeenCalledWith("[exportSongToMp3] ffmpeg failed:", "Invalid data found");
    expect(errors).toHaveBeenCalledWith("[exportSongToMp3] descarte falhou:", expect.any(HostError));
  });
});

describe("tool provisioning", () => {
  it.each([
    ["fetchYoutubeMetadata", () => yt.fetchYoutubeMetadata(`youtu.be/${ID}`), "ensure_yt_dlp"],
    ["searchYoutube", () => yt.searchYoutube("hino"), "ensure_yt_dlp"],
    ["getPreviewUrl", () => yt.getPreviewUrl(ID), "ensure_yt_dlp"],
    ["exportSongToMp3", () => yt.exportSongToMp3(SONG, "Santo"), "ensure_ffmpeg"],
  ])("%s passes the host's error on unchanged and the next call asks again", async (_name, run, command) => {
    const dir = nodePath.join(host.dir("AppLocalData"), "audio");
    nodeFs.mkdirSync(dir, { recursive: true });
    nodeFs.writeFileSync(nodePath.join(dir, `${SONG}.m4a`), "audio");
    const message = "download retornou HTTP 404 Not Found — release 2026.03.17 pode não existir";
    procs.onEnsure = () => {
      throw new HostError(message);
    };
    expect(await run()).toEqual({ ok: false, error: message });
    expect(procs.executed).toEqual([]);
    expect(procs.runs).toEqual([]);

    procs.onEnsure = () => "/local/bin/tool";
    procs.onSpawn = (r) => r.exit(0);
    procs.onExecute = (program, args) => {
      // The export's ffmpeg writes the file it is given.
      if (program === "ffmpeg") nodeFs.writeFileSync(args.at(-1)!, "mp3");
      return output("https://rr1.googlevideo.com/a\n");
    };
    expect((await run()).ok).toBe(true);
    expect(procs.ensured).toEqual([command, command]);
  });
});
