import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ValueSlider, valueAtPointer, valueShare } from "./ValueSlider";

describe("valueAtPointer", () => {
  const rect = { left: 100, width: 200 };
  it.each([
    ["left edge", 100, 0, 1, 0.01, 0],
    ["quarter", 150, 0, 1, 0.01, 0.25],
    ["left of the control clamps", 20, 0, 1, 0.01, 0],
    ["right of the control clamps", 900, 0, 1, 0.01, 1],
    ["offset range", 200, 10, 30, 0.01, 20],
    ["fine step leaves the value unrounded", 101, 0, 1, 0.01, 0.005],
    ["step 0.5 is not rounded either", 137, 0, 10, 0.5, 1.85],
    ["step 1 rounds to whole numbers", 137, 0, 10, 1, 2],
    ["step 5 rounds to multiples of 5", 174, 0, 100, 5, 35],
    ["step rounding stays inside the range", 299, 0, 11, 3, 11],
  ])("%s", (_name, x, min, max, step, expected) => {
    expect(valueAtPointer(x, rect, min, max, step)).toBeCloseTo(expected, 10);
  });

  it.each([
    [0.5, 0, 1, 0.5],
    [-3, 0, 1, 0],
    [7, 0, 1, 1],
    [15, 10, 20, 0.5],
    [5, 5, 5, 0],
  ])("share of %d in %d–%d is %d", (v, min, max, share) => {
    expect(valueShare(v, min, max)).toBe(share);
  });
});

/** The slider at 200 px wide starting 100 px from the left, 30 px from the top. */
function placeSlider(container: HTMLElement) {
  const el = container.querySelector<HTMLElement>(".value-slider")!;
  el.getBoundingClientRect = () => ({ left: 100, width: 200, top: 30, height: 16, right: 300, bottom: 46, x: 100, y: 30 }) as DOMRect;
  return el;
}

function Controlled(props: { step?: number; max?: number; onDragChange?: (d: boolean) => void; onValue?: (v: number) => void; formatTooltip?: (v: number) => string }) {
  const [value, setValue] = useState(0);
  return (
    <ValueSlider
      value={value}
      max={props.max}
      step={props.step}
      formatTooltip={props.formatTooltip}
      onDragChange={props.onDragChange}
      onChange={(v) => {
        props.onValue?.(v);
        setValue(v);
      }}
    />
  );
}

afterEach(cleanup);

describe("ValueSlider", () => {
  it("drags at window level: press sets the value, moves anywhere follow, release ends", () => {
    const values: number[] = [];
    const drags: boolean[] = [];
    const { container } = render(<Controlled onValue={(v) => values.push(v)} onDragChange={(d) => drags.push(d)} />);
    const el = placeSlider(container);
    expect(drags).toEqual([false]);

    const down = fireEvent.mouseDown(el, { clientX: 150, button: 0 });
    expect(down).toBe(false); // default action suppressed
    expect(drags).toEqual([false, true]);
    fireEvent.mouseMove(window, { clientX: 250 });
    fireEvent.mouseMove(document.body, { clientX: 1000 });
    fireEvent.mouseMove(window, { clientX: -50 });
    fireEvent.mouseUp(document.body);
    fireEvent.mouseMove(window, { clientX: 200 });
    expect(values).toEqual([0.25, 0.75, 1, 0]);
    expect(drags).toEqual([false, true, false]);
  });

  it("ignores presses of other buttons", () => {
    const onChange = vi.fn();
    const { container } = render(<ValueSlider value={0} onChange={onChange} />);
    fireEvent.mouseDown(placeSlider(container), { clientX: 150, button: 2 });
    expect(onChange).not.toHaveBeenCalled();
  });

  it("snaps to whole steps during a drag", () => {
    const values: number[] = [];
    const { container } = render(<Controlled max={100} step={10} onValue={(v) => values.push(v)} />);
    const el = placeSlider(container);
    fireEvent.mouseDown(el, { clientX: 133, button: 0 });
    fireEvent.mouseMove(window, { clientX: 291 });
    fireEvent.mouseUp(window);
    expect(values).toEqual([20, 100]);
  });

  it("draws the value and buffered shares and places the thumb centre inside the control", () => {
    const { container, rerender } = render(<ValueSlider min={0} max={200} value={50} buffered={120} onChange={() => {}} />);
    expect(screen.getByTestId("slider-value").style.width).toBe("25%");
    expect(screen.getByTestId("slider-buffered").style.width).toBe("60%");
    expect(screen.getByTestId("slider-thumb").style.left).toBe("calc(6px + 0.25 * (100% - 12px))");
    rerender(<ValueSlider min={0} max={200} value={500} thin onChange={() => {}} />);
    expect(screen.getByTestId("slider-value").style.width).toBe("100%");
    expect(screen.queryByTestId("slider-buffered")).toBeNull();
    expect(screen.getByTestId("slider-thumb").style.left).toBe("calc(5px + 1 * (100% - 10px))");
    expect(container.querySelector(".value-slider")).toHaveClass("thin");
  });

  it("shows the tooltip over the pointer while hovering, unrounded, and over the value while dragging", () => {
    const format = (v: number) => `v=${v}`;
    const { container } = render(<Controlled max={100} step={10} formatTooltip={format} />);
    const el = placeSlider(container);
    expect(screen.queryByRole("tooltip")).toBeNull();

    fireEvent.mouseEnter(el, { clientX: 133 });
    fireEvent.mouseMove(el, { clientX: 133 });
    let tip = screen.getByRole("tooltip");
    expect(tip).toHaveTextContent("v=16.5");
    expect(tip.style.left).toBe("133px");
    expect(tip.style.top).toBe("26px");

    fireEvent.mouseDown(el, { clientX: 133, button: 0 });
    tip = screen.getByRole("tooltip");
    // Value 20 → share 0.2 → centre 100 + 6 + 188 × 0.2.
    expect(tip).toHaveTextContent("v=20");
    expect(tip.style.left).toBe(`${100 + 6 + 188 * 0.2}px`);

    // Leaving while dragging keeps it; releasing outside removes it.
    fireEvent.mouseLeave(el);
    expect(screen.getByRole("tooltip")).toHaveTextContent("v=20");
    act(() => void window.dispatchEvent(new MouseEvent("mouseup")));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("has no tooltip without formatTooltip", () => {
    const { container } = render(<ValueSlider value={0.5} onChange={() => {}} />);
    const el = placeSlider(container);
    fireEvent.mouseEnter(el, { clientX: 150 });
    fireEvent.mouseDown(el, { clientX: 150, button: 0 });
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
