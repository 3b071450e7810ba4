import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, Update } from "../host/updater";

const host = vi.hoisted(() => ({
  checkForUpdate: vi.fn(),
  downloadUpdate: vi.fn(),
  installUpdate: vi.fn(),
  releaseResource: vi.fn(async () => {}),
  relaunch: vi.fn(async () => {}),
}));
vi.mock("../host/updater", () => ({
  checkForUpdate: host.checkForUpdate,
  downloadUpdate: host.downloadUpdate,
  installUpdate: host.installUpdate,
  releaseResource: host.releaseResource,
}));
vi.mock("../host/processControl", () => ({ relaunch: host.relaunch }));

import { usePlayerStore } from "../player";
import { HostError } from "../host/core";
import { UpdateNotice } from "./UpdateNotice";

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;

const UPDATE: Update = {
  rid: 7,
  currentVersion: "0.6.0",
  version: "0.7.0",
  date: "2026-12-10T12:00:00Z",
  body: "Correções",
  rawJson: {},
};

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A download whose progress and answer the test drives. */
function steerDownload() {
  let emit: (e: DownloadEvent) => void = () => {};
  let settle: { resolve: (rid: number) => void; reject: (err: unknown) => void } | null = null;
  host.downloadUpdate.mockImplementation(
    (_u: Update, onEvent: (e: DownloadEvent) => void) =>
      new Promise<number>((resolve, reject) => {
        emit = onEvent;
        settle = { resolve, reject };
      }),
  );
  return {
    send: async (e: DownloadEvent) => act(async () => emit(e)),
    resolve: async (rid: number) => act(async () => settle!.resolve(rid)),
    reject: async (err: unknown) => act(async () => settle!.reject(err)),
  };
}

async function offered() {
  host.checkForUpdate.mockResolvedValueOnce(UPDATE);
  render(<UpdateNotice />);
  await advance(5 * SECOND);
  expect(screen.getByText("Nova versão 0.7.0 disponível")).toBeTruthy();
}

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  for (const fn of Object.values(host)) fn.mockReset();
  host.releaseResource.mockResolvedValue(undefined);
  host.relaunch.mockResolvedValue(undefined);
  host.checkForUpdate.mockResolvedValue(null);
  usePlayerStore.setState({ isPlaying: false });
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  errors.mockRestore();
});

describe("check schedule", () => {
  it("checks 5 s after it appears, then every hour after nothing or a failure", async () => {
    render(<UpdateNotice />);
    await advance(5 * SECOND - 1);
    expect(host.checkForUpdate).not.toHaveBeenCalled();
    await advance(1);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);

    host.checkForUpdate.mockRejectedValueOnce(new HostError("Could not fetch a valid release JSON from the remote"));
    await advance(HOUR - 1);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(2);
    expect(errors).toHaveBeenCalledWith("[updater] check falhou:", expect.any(HostError));
    await advance(HOUR);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(3);
    expect(document.querySelector(".update-notice")).toBeNull();
  });

  it("puts a due check off by 5 min, again and again, while a song plays", async () => {
    usePlayerStore.setState({ isPlaying: true });
    render(<UpdateNotice />);
    await advance(5 * SECOND + 3 * 5 * MINUTE);
    expect(host.checkForUpdate).not.toHaveBeenCalled();
    usePlayerStore.setState({ isPlaying: false });
    await advance(5 * MINUTE);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);
  });

  it("stops with the notice: no check after it is gone", async () => {
    const { unmount } = render(<UpdateNotice />);
    await advance(4 * SECOND);
    unmount();
    await advance(2 * HOUR);
    expect(host.checkForUpdate).not.toHaveBeenCalled();
  });

  it.each(["Mais tarde", "Fechar"])("after %s the offer goes and no check runs again", async (label) => {
    await offered();
    await advance(2 * HOUR); // no check while an offer stands
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(document.querySelector(".update-notice")).toBeNull();
    expect(host.releaseResource).toHaveBeenCalledWith(UPDATE.rid);
    await advance(5 * HOUR);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);
  });
});

describe("download and install", () => {
  it("shows progress, then the restart card only once the download call has answered, then installs and restarts", async () => {
    await offered();
    const download = steerDownload();
    fireEvent.click(screen.getByRole("button", { name: "Atualizar agora" }));
    expect(screen.getByText("Baixando 0.7.0…")).toBeTruthy();
    await download.send({ event: "Started", data: { contentLength: 20_000_000 } });
    await download.send({ event: "Progress", data: { chunkLength: 4_000_000 } });
    await download.send({ event: "Progress", data: { chunkLength: 6_000_000 } });
    expect(screen.getByText("9.5 MB de 19.1 MB · 50%")).toBeTruthy();
    expect((document.querySelector(".update-progress-fill") as HTMLElement).style.width).toBe("50%");

    await download.send({ event: "Progress", data: { chunkLength: 10_000_000 } });
    await download.send({ event: "Finished" });
    // All bytes in, the signature not yet checked: still downloading, capped.
    expect(screen.getByText("19.1 MB de 19.1 MB · 99%")).toBeTruthy();
    expect(screen.queryByText("Pronto pra atualizar")).toBeNull();

    await download.resolve(12);
    expect(screen.getByText("Pronto pra atualizar")).toBeTruthy();
    expect(screen.getByText("Reinicie pra usar a versão 0.7.0.")).toBeTruthy();

    let finishInstall: () => void = () => {};
    host.installUpdate.mockImplementation(() => new Promise<void>((r) => (finishInstall = r)));
    fireEvent.click(screen.getByRole("button", { name: "Reiniciar agora" }));
    expect(screen.getByText("Aplicando atualização…")).toBeTruthy();
    expect(screen.getByText("O app vai reiniciar em instantes.")).toBeTruthy();
    expect(host.installUpdate).toHaveBeenCalledWith(UPDATE, 12);
    expect(host.relaunch).not.toHaveBeenCalled();
    await act(async () => finishInstall());
    expect(host.relaunch).toHaveBeenCalledTimes(1);
  });

  it("without a content length shows the bytes and a percentage that never passes 99", async () => {
    await offered();
    const download = steerDownload();
    fireEvent.click(screen.getByRole("button", { name: "Atualizar agora" }));
    await download.send({ event: "Started", data: { contentLength: null } });
    const seen: number[] = [];
    for (let i = 0; i < 30; i++) {
      await download.send({ event: "Progress", data: { chunkLength: 1024 * 1024 } });
      const line = document.querySelector(".update-progress-line")!.textContent!;
      expect(line).toMatch(new RegExp(`^${i + 1}\\.0 MB · \\d+%$`));
      seen.push(Number(line.match(/(\d+)%$/)![1]));
    }
    expect(seen[4]).toBe(50); // 5 MiB of the assumed 10 MiB
    expect(Math.max(...seen)).toBe(99);
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    expect(screen.queryByText("Pronto pra atualizar")).toBeNull();
  });

  it("a refused download logs, drops the card and releases the offer; no check follows", async () => {
    await offered();
    const download = steerDownload();
    fireEvent.click(screen.getByRole("button", { name: "Atualizar agora" }));
    await download.send({ event: "Started", data: { contentLength: 100 } });
    await download.send({ event: "Progress", data: { chunkLength: 100 } });
    await download.send({ event: "Finished" });
    await download.reject(new HostError("assinatura da atualização inválida: assinatura não confere com o arquivo"));
    expect(errors).toHaveBeenCalledWith("[updater] download falhou:", expect.any(HostError));
    expect(document.querySelector(".update-notice")).toBeNull();
    expect(host.releaseResource).toHaveBeenCalledWith(UPDATE.rid);
    await advance(3 * HOUR);
    expect(host.checkForUpdate).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["install", () => host.installUpdate.mockRejectedValueOnce(new HostError("falha ao trocar a versão instalada"))],
    ["relaunch", () => host.relaunch.mockRejectedValueOnce(new HostError("no"))],
  ])("a failed %s logs and drops the card", async (_what, fail) => {
    await offered();
    const download = steerDownload();
    fireEvent.click(screen.getByRole("button", { name: "Atualizar agora" }));
    await download.resolve(12);
    host.installUpdate.mockResolvedValue(undefined);
    fail();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Reiniciar agora" }));
    });
    expect(errors).toHaveBeenCalledWith("[updater] install/relaunch falhou:", expect.any(HostError));
    expect(document.querySelector(".update-notice")).toBeNull();
  });

  it("a downloaded update that is put off is released and never installed", async () => {
    await offered();
    const download = steerDownload();
    fireEvent.click(screen.getByRole("button", { name: "Atualizar agora" }));
    await download.resolve(12);
    fireEvent.click(screen.getByRole("button", { name: "Depois" }));
    expect(document.querySelector(".update-notice")).toBeNull();
    expect(host.releaseResource).toHaveBeenCalledWith(12);
    expect(host.releaseResource).toHaveBeenCalledWith(UPDATE.rid);
    expect(host.installUpdate).not.toHaveBeenCalled();
  });
});
