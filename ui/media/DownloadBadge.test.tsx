import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DownloadBadge } from "./DownloadBadge";
import type { DownloadBadgeProps } from "./DownloadBadge";

afterEach(cleanup);

function setup(props: Partial<DownloadBadgeProps>) {
  const onDownload = vi.fn();
  const onCancel = vi.fn();
  const onThumbnail = vi.fn();
  const { container } = render(
    <div onClick={onThumbnail}>
      <DownloadBadge state="not_downloaded" onDownload={onDownload} onCancel={onCancel} {...props} />
    </div>,
  );
  const button = screen.getByRole("button");
  fireEvent.click(button);
  return { button, container, onDownload, onCancel, onThumbnail };
}

describe("DownloadBadge", () => {
  it.each([
    { state: "not_downloaded", online: true, label: "Baixar pro dispositivo", disabled: false, action: "download" },
    { state: "not_downloaded", online: false, label: "Sem conexão — não é possível baixar", disabled: true, action: null },
    { state: "queued", online: false, label: "Remover da fila", disabled: false, action: "cancel" },
    { state: "downloading", online: true, label: "Cancelar download, 40%", disabled: false, action: "cancel" },
    { state: "completed", online: true, label: "Download concluído", disabled: true, action: null },
  ] as const)("$state (online: $online) reads “$label”", ({ state, online, label, disabled, action }) => {
    const { button, onDownload, onCancel, onThumbnail } = setup({ state, online, progress: 0.4 });
    expect(button).toHaveAccessibleName(label);
    expect((button as HTMLButtonElement).disabled).toBe(disabled);
    expect(button.getAttribute("title")).toBe(state === "not_downloaded" && !online ? "Sem conexão" : null);
    // Only a download under way has a value to read.
    expect(screen.queryAllByRole("progressbar")).toHaveLength(state === "downloading" ? 1 : 0);
    expect(onDownload).toHaveBeenCalledTimes(action === "download" ? 1 : 0);
    expect(onCancel).toHaveBeenCalledTimes(action === "cancel" ? 1 : 0);
    // A click never reaches the thumbnail under the badge.
    expect(onThumbnail).not.toHaveBeenCalled();
  });

  it.each([
    { compact: false, size: 22, progress: 0.25, percent: "25" },
    { compact: true, size: 16, progress: 0.666, percent: "67" },
    { compact: false, size: 22, progress: 1.4, percent: "100" },
  ])("draws the ring at $size px with the arc covering the progress ($percent %)", ({ compact, size, progress, percent }) => {
    const { container } = setup({ state: "downloading", progress, compact });
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("width")).toBe(String(size));
    const arc = container.querySelector(".dbadge-arc")!;
    const radius = (size - 2) / 2;
    const circumference = 2 * Math.PI * radius;
    expect(Number(arc.getAttribute("r"))).toBe(radius);
    expect(Number(arc.getAttribute("stroke-width"))).toBe(2);
    const covered = 1 - Number(arc.getAttribute("stroke-dashoffset")) / circumference;
    expect(covered).toBeCloseTo(Math.min(progress, 1), 6);
    expect(arc.getAttribute("transform")).toBe(`rotate(-90 ${size / 2} ${size / 2})`);
    expect(container.querySelector(".dbadge-percent")!.textContent).toBe(percent);
    expect(screen.getByRole("progressbar", { name: "Progresso do download" })).toHaveAttribute("aria-valuenow", percent);
  });

  it.each([
    { online: true, title: "Não foi possível identificar o vídeo.", failed: true, action: 1 },
    // Offline the reason to wait comes first; nothing can be tried anyway.
    { online: false, title: "Sem conexão", failed: false, action: 0 },
  ])("after a failure (online: $online) shows why as its hover text and still offers the download", ({ online, title, failed, action }) => {
    const { button, onDownload } = setup({ state: "not_downloaded", online, error: "Não foi possível identificar o vídeo." });
    expect(button.getAttribute("title")).toBe(title);
    expect(button.classList.contains("failed")).toBe(failed);
    expect(onDownload).toHaveBeenCalledTimes(action);
  });

  it("inside a service draws a veil over the thumbnail instead of the small badge", () => {
    const { container } = setup({ state: "not_downloaded", alert: true });
    expect(container.querySelector(".dbadge-veil")).not.toBeNull();
    expect(container.querySelector(".dbadge-dot")).toBeNull();
    cleanup();
    const other = setup({ state: "queued", alert: true });
    expect(other.container.querySelector(".dbadge-veil")).toBeNull();
  });
});
