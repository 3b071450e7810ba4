import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Tooltip } from "./Tooltip";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function setup(delay?: number) {
  const onEnter = vi.fn();
  const onLeave = vi.fn();
  render(
    <Tooltip text="1:23 / 4:56" delay={delay}>
      <button type="button" onMouseEnter={onEnter} onMouseLeave={onLeave}>
        alvo
      </button>
    </Tooltip>,
  );
  const target = screen.getByRole("button", { name: "alvo" });
  target.getBoundingClientRect = () => ({ left: 100, width: 40, top: 200, height: 20, right: 140, bottom: 220, x: 100, y: 200 }) as DOMRect;
  return { target, onEnter, onLeave };
}

describe("Tooltip", () => {
  it("appears 400 ms after the pointer enters, centred 6 px above the element", () => {
    const { target } = setup();
    fireEvent.mouseEnter(target);
    act(() => vi.advanceTimersByTime(399));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    const tip = screen.getByRole("tooltip");
    expect(tip).toHaveTextContent("1:23 / 4:56");
    expect(tip.style.left).toBe("120px");
    expect(tip.style.top).toBe("194px");
    // Read with its element: the tooltip lives elsewhere in the page.
    expect(target).toHaveAccessibleDescription("1:23 / 4:56");
    fireEvent.mouseLeave(target);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(target).not.toHaveAttribute("aria-describedby");
  });

  it("never shows when the pointer leaves within the delay, even after re-entering", () => {
    const { target } = setup();
    fireEvent.mouseEnter(target);
    act(() => vi.advanceTimersByTime(300));
    fireEvent.mouseLeave(target);
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByRole("tooltip")).toBeNull();
    // A new visit starts a fresh 400 ms.
    fireEvent.mouseEnter(target);
    act(() => vi.advanceTimersByTime(300));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(100));
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
  });

  it("keeps the element's own enter and leave handlers and honours another delay", () => {
    const { target, onEnter, onLeave } = setup(1000);
    fireEvent.mouseEnter(target);
    act(() => vi.advanceTimersByTime(999));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip")).toBeInTheDocument();
    fireEvent.mouseLeave(target);
    expect(onEnter).toHaveBeenCalledTimes(1);
    expect(onLeave).toHaveBeenCalledTimes(1);
  });
});
