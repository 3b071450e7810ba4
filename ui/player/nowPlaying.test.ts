import { describe, expect, it, vi } from "vitest";
import type { NowPlayingReport } from "../host/nowPlaying";
import { createNowPlayingReporter, nowPlayingReport, type NowPlayingInput } from "./nowPlaying";
import type { PlayerSong } from "./types";

const SONG: PlayerSong = { id: "s-1", title: "Santo", artist: null, thumbnail_url: "https://i.ytimg.com/vi/x/hq.jpg", duration_seconds: 240 };
const input = (changes: Partial<NowPlayingInput> = {}): NowPlayingInput => ({
  song: SONG, isPlaying: true, position: 0, duration: 0, playlistPosition: null, queueLength: 0, online: true, ...changes,
});

describe("the desktop's now-playing report", () => {
  it("says what the player shows", () => {
    expect(nowPlayingReport(input({ position: 12, duration: 236.4 }))).toEqual({
      track: "s-1", title: "Santo", artist: null, artUrl: "https://i.ytimg.com/vi/x/hq.jpg", length: 236.4, position: 12,
      status: "playing", canGoNext: false, canGoPrevious: false,
    });
    const cases: [string, Partial<NowPlayingInput>, Partial<NowPlayingReport>][] = [
      ["offline: no artwork the desktop could not fetch", { online: false }, { artUrl: null }],
      ["before the sound knows its length, the song's own", { duration: 0 }, { length: 240 }],
      ["the first of a queue", { playlistPosition: 0, queueLength: 3 }, { canGoNext: true, canGoPrevious: false }],
      ["the middle", { playlistPosition: 1, queueLength: 3 }, { canGoNext: true, canGoPrevious: true }],
      ["the last", { playlistPosition: 2, queueLength: 3 }, { canGoNext: false, canGoPrevious: true }],
      ["paused", { isPlaying: false }, { status: "paused" }],
      ["a position past the end is the end", { position: 250, duration: 200 }, { position: 200 }],
      ["no song", { song: null }, { track: null, title: "", artUrl: null, status: "stopped", length: 0 }],
    ];
    for (const [name, changes, expected] of cases) expect(nowPlayingReport(input(changes)), name).toMatchObject(expected);
  });

  it("sends what the desktop cannot work out: not the position moving on with playback", async () => {
    let clock = 0;
    const send = vi.fn(async (_r: NowPlayingReport) => {});
    const report = createNowPlayingReporter(send, () => clock);
    const at = (ms: number, changes: Partial<NowPlayingInput>) => {
      clock = ms;
      report(nowPlayingReport(input({ duration: 200, ...changes })));
    };
    at(0, { position: 0 }); // a new song: sent
    at(500, { position: 0.5 }); // ticks following playback
    at(1000, { position: 1.1 });
    at(5000, { position: 5.2 });
    at(5500, { position: 40 }); // a seek
    at(6000, { position: 40.5 });
    at(6200, { position: 40.7, isPlaying: false }); // paused
    at(9000, { position: 40.7, isPlaying: false }); // still paused: the position stays, nothing to say
    at(9100, { position: 10, isPlaying: false }); // a seek while paused
    at(9200, { position: 10, online: false }); // offline, and playing again
    const sent = send.mock.calls.map(([r]) => [r.position, r.status, r.artUrl !== null]);
    expect(sent).toEqual([
      [0, "playing", true],
      [40, "playing", true],
      [40.7, "paused", true],
      [10, "paused", true],
      [10, "playing", false],
    ]);
  });

  it("a refused report is logged, not thrown", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const report = createNowPlayingReporter(() => Promise.reject(new Error("now playing: title is not valid UTF-8")));
    report(nowPlayingReport(input()));
    await Promise.resolve();
    await Promise.resolve();
    expect(warn).toHaveBeenCalledWith("[player] controles de mídia do sistema:", expect.any(Error));
    warn.mockRestore();
  });
});
