import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Logo } from "./Logo";

afterEach(cleanup);

const rects = (svg: SVGSVGElement) =>
  Array.from(svg.querySelectorAll("rect")).map((r) => ["x", "y", "width", "height", "rx"].map((a) => Number(r.getAttribute(a))));

describe("Logo", () => {
  it("draws the five bars and the base line in a 416 × 308 box, hidden from assistive technology", () => {
    const { container } = render(<Logo variant="mark" size={104} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 416 308");
    expect(svg.getAttribute("width")).toBe("104");
    expect(svg.getAttribute("height")).toBe("77");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("fill")).toBe("currentColor");
    expect(rects(svg)).toEqual([
      [12, 0, 56, 280, 8],
      [108, 180, 56, 100, 8],
      [188, 88, 56, 192, 8],
      [268, 88, 56, 192, 8],
      [348, 180, 56, 100, 8],
      [0, 292, 416, 16, 8],
    ]);
  });

  it.each([
    ["lockup (default) at 32", undefined, undefined, { mark: "32", word: "38px" }],
    ["lockup at 18", "lockup", 18, { mark: "18", word: "22px" }],
    ["mark", "mark", 40, { mark: "40", word: null }],
    ["mini", "mini", 20, { mark: "20", word: null }],
    ["wordmark", "wordmark", 24, { mark: null, word: "24px" }],
  ] as const)("%s", (_name, variant, size, expected) => {
    const { container } = render(<Logo variant={variant} size={size} />);
    const svg = container.querySelector("svg");
    expect(svg?.getAttribute("width") ?? null).toBe(expected.mark);
    // The innermost element holding the word (a lockup wraps it once more).
    const word = Array.from(container.querySelectorAll("span")).filter((s) => s.textContent === "Harmonela").pop();
    expect(word?.style.fontSize ?? null).toBe(expected.word);
    if (word) {
      expect(word.style.fontWeight).toBe("500");
      expect(word.style.letterSpacing).toBe("-0.02em");
    }
  });
});
