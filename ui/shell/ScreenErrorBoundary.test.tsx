import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ScreenErrorBoundary } from "./ScreenErrorBoundary";

afterEach(() => vi.restoreAllMocks());

function Broken(): never {
  throw new Error("tela quebrada");
}

it("shows a way to reload instead of an empty window when a screen fails to render", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const reload = vi.fn();
  vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload });
  render(
    <ScreenErrorBoundary>
      <p>antes</p>
      <Broken />
    </ScreenErrorBoundary>,
  );
  expect(screen.getByRole("alert")).toHaveTextContent("Algo deu errado ao mostrar esta tela");
  expect(screen.queryByText("antes")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Recarregar" }));
  expect(reload).toHaveBeenCalledOnce();
});
