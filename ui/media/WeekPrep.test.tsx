import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { useAudioFolder } from "./audioFolder";
import { useDownloadQueue } from "./downloadQueue";
import type { QueueEntry } from "./downloadQueue";
import { AUTO_DOWNLOAD_LABEL, AutoDownloadSwitch, WeekPrepLine } from "./WeekPrep";
import { AUTO_DOWNLOAD_KEY, useWeekPrep } from "./weekDownloads";

const entry = (lane: QueueEntry["lane"], state: QueueEntry["state"] = "queued"): QueueEntry => ({ state, progress: 0, youtubeUrl: "u", lane });

describe("the week's line and switch", () => {
  beforeEach(() => {
    localStorage.clear();
    useWeekPrep.setState({ enabled: true, weekSongIds: ["s1", "s2", "s3"] });
    useAudioFolder.setState({ files: new Map([["s1", "s1.m4a"]]), loaded: true });
    useDownloadQueue.setState({ byId: {} });
  });

  it("counts the week's songs only while automatic downloads remain, and counts up as files land", () => {
    useDownloadQueue.setState({ byId: { s9: entry("hand"), s2: entry("auto", "error") } });
    render(<WeekPrepLine />);
    expect(screen.queryByRole("status")).toBeNull();

    act(() => useDownloadQueue.setState({ byId: { s2: entry("auto", "downloading"), s3: entry("auto") } }));
    expect(screen.getByRole("status")).toHaveTextContent("Preparando a semana: 1 de 3 músicas baixadas");
    act(() => useAudioFolder.setState({ files: new Map([["s1", "s1.m4a"], ["s2", "s2.m4a"]]) }));
    expect(screen.getByRole("status")).toHaveTextContent("Preparando a semana: 2 de 3 músicas baixadas");
    const bar = screen.getByRole("progressbar", { name: "Músicas da semana baixadas" });
    expect([bar.getAttribute("aria-valuemin"), bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax")]).toEqual(["0", "2", "3"]);
    act(() => useDownloadQueue.setState({ byId: {} }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("turns the automatic downloads off and on, remembered on this computer", async () => {
    render(<AutoDownloadSwitch />);
    const toggle = screen.getByRole("switch", { name: AUTO_DOWNLOAD_LABEL });
    expect(toggle).toBeChecked();
    await userEvent.click(toggle);
    expect(toggle).not.toBeChecked();
    expect(localStorage.getItem(AUTO_DOWNLOAD_KEY)).toBe("false");
    await userEvent.click(toggle);
    expect(localStorage.getItem(AUTO_DOWNLOAD_KEY)).toBe("true");
  });
});
