import { act } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startCustomScrollbars, thumbLayout } from "./customScroll";

describe("thumbLayout", () => {
  const base = { top: 50, right: 500, visible: 200, scrollTop: 0 };
  it.each([
    ["content fits", { content: 200 }, { hidden: true }],
    ["content shorter than the box", { content: 120 }, { hidden: true }],
    ["no content", { content: 0 }, { hidden: true }],
    ["content twice the height: thumb half the box, at the top", { content: 400 }, { hidden: false, height: 100, top: 50, left: 494, value: 0 }],
    ["scrolled half way", { content: 400, scrollTop: 100 }, { hidden: false, height: 100, top: 100, value: 50 }],
    ["scrolled to the end", { content: 400, scrollTop: 200 }, { hidden: false, height: 100, top: 150, value: 100 }],
    ["content a hundred times taller: 24 px floor", { content: 20_000 }, { hidden: false, height: 24, top: 50 }],
    ["tall content at the end keeps the thumb inside the box", { content: 20_000, scrollTop: 19_800 }, { height: 24, top: 226, value: 100 }],
    ["a third of the way rounds the value", { content: 500, scrollTop: 100 }, { value: 33 }],
  ])("%s", (_name, over, expected) => {
    expect(thumbLayout({ ...base, ...over })).toMatchObject(expected);
  });
});

/** A scrolling box whose sizes jsdom does not compute by itself. */
function makeBox(visible: number, content: number, rect = { top: 50, right: 500 }) {
  const el = document.createElement("div");
  el.className = "styled-scroll";
  const sizes = { visible, content };
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => sizes.visible });
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => sizes.content });
  el.getBoundingClientRect = () =>
    ({ top: rect.top, right: rect.right, bottom: rect.top + sizes.visible, left: 0, width: rect.right, height: sizes.visible, x: 0, y: rect.top }) as DOMRect;
  return { el, sizes };
}

const thumbs = () => Array.from(document.querySelectorAll<HTMLElement>(".custom-scroll-thumb"));
const flushObservers = () => act(async () => {});

describe("custom scroll bars in the page", () => {
  let stop: () => void = () => {};

  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
    vi.useRealTimers();
  });

  it("gives each styled-scroll element one accessible thumb, also to elements added later, and removes it with its element", async () => {
    const { el: first } = makeBox(200, 400);
    document.body.appendChild(first);
    stop = startCustomScrollbars();
    expect(thumbs()).toHaveLength(1);
    const thumb = thumbs()[0]!;
    expect(thumb).toHaveAttribute("role", "scrollbar");
    expect(thumb).toHaveAttribute("aria-orientation", "vertical");
    expect(thumb).toHaveAttribute("aria-label", "Barra de rolagem vertical");
    expect(thumb).toHaveAttribute("aria-valuemin", "0");
    expect(thumb).toHaveAttribute("aria-valuemax", "100");
    expect(thumb.tabIndex).toBe(0);
    expect(thumb.className).toBe("custom-scroll-thumb");

    const wrapper = document.createElement("section");
    const { el: second } = makeBox(100, 1000);
    wrapper.appendChild(second);
    document.body.appendChild(wrapper);
    await flushObservers();
    expect(thumbs()).toHaveLength(2);

    // A rescan after unrelated changes does not add a second thumb.
    document.body.appendChild(document.createElement("p"));
    await flushObservers();
    expect(thumbs()).toHaveLength(2);

    wrapper.remove();
    await flushObservers();
    expect(thumbs()).toHaveLength(1);
    stop();
    expect(thumbs()).toHaveLength(0);
  });

  it("hides the thumb while the content fits and lays it out when the content grows", async () => {
    const { el, sizes } = makeBox(200, 200);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;
    expect(thumb.style.display).toBe("none");
    sizes.content = 800;
    el.appendChild(document.createElement("div"));
    await flushObservers();
    // Measured at the next frame, once.
    act(() => vi.advanceTimersToNextFrame());
    expect(thumb.style.display).toBe("");
    expect(thumb.style.height).toBe("50px");
    expect(thumb.style.left).toBe("494px");

    // A change inside that leaves the thumb where it was writes nothing to it.
    const writes: MutationRecord[] = [];
    const watch = new MutationObserver((records) => writes.push(...records));
    watch.observe(thumb, { attributes: true });
    el.appendChild(document.createElement("div"));
    await flushObservers();
    act(() => vi.advanceTimersToNextFrame());
    await flushObservers();
    watch.disconnect();
    expect(writes).toEqual([]);
  });

  it("shows on scroll, stays 1.5 s after the last one, then fades", () => {
    const { el } = makeBox(200, 400);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;
    expect(thumb).not.toHaveClass("visible");

    el.scrollTop = 100;
    el.dispatchEvent(new Event("scroll"));
    expect(thumb).toHaveClass("visible");
    expect(thumb.style.top).toBe("100px");
    expect(thumb).toHaveAttribute("aria-valuenow", "50");

    vi.advanceTimersByTime(1000);
    el.dispatchEvent(new Event("scroll"));
    vi.advanceTimersByTime(1499);
    expect(thumb).toHaveClass("visible");
    vi.advanceTimersByTime(1);
    expect(thumb).not.toHaveClass("visible");
    expect(thumb).toHaveClass("fading");
    vi.advanceTimersByTime(1500);
    expect(thumb.className).toBe("custom-scroll-thumb");
  });

  it("drags: pointer travel maps onto the scroll range, clamped, and the thumb stays while held", () => {
    // visible 200, content 400 → thumb 100, track 100, range 200: 1 px of travel scrolls 2 px.
    const { el } = makeBox(200, 400);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;

    const down = new MouseEvent("mousedown", { button: 0, clientY: 80, bubbles: true, cancelable: true });
    thumb.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    expect(thumb).toHaveClass("dragging");
    expect(document.body).toHaveClass("custom-scroll-dragging");

    const move = (clientY: number) => window.dispatchEvent(new MouseEvent("mousemove", { clientY }));
    move(110);
    expect(el.scrollTop).toBe(60);
    move(500);
    expect(el.scrollTop).toBe(200);
    move(-300);
    expect(el.scrollTop).toBe(0);
    move(130);
    expect(el.scrollTop).toBe(100);
    expect(thumb.style.top).toBe("100px");

    vi.advanceTimersByTime(5000);
    expect(thumb).toHaveClass("visible");

    window.dispatchEvent(new MouseEvent("mouseup"));
    expect(thumb).not.toHaveClass("dragging");
    expect(document.body).not.toHaveClass("custom-scroll-dragging");
    move(200);
    expect(el.scrollTop).toBe(100);
    vi.advanceTimersByTime(1500);
    expect(thumb).toHaveClass("fading");
  });

  it("does nothing on a drag when the content fits", () => {
    const { el } = makeBox(200, 200);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;
    thumb.dispatchEvent(new MouseEvent("mousedown", { button: 0, clientY: 10, bubbles: true }));
    window.dispatchEvent(new MouseEvent("mousemove", { clientY: 150 }));
    expect(el.scrollTop).toBe(0);
  });

  it("scrolls with the keys while focused and shows the thumb", async () => {
    // user-event waits on real timers between keys.
    vi.useRealTimers();
    const user = userEvent.setup();
    // visible 200 → page step 180; range 800.
    const { el } = makeBox(200, 1000);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;

    act(() => thumb.focus());
    expect(thumb).toHaveClass("visible");

    const steps: Array<[string, number]> = [
      ["{ArrowDown}", 40],
      ["{ArrowDown}", 80],
      ["{ArrowUp}", 40],
      ["{PageDown}", 220],
      ["{PageUp}", 40],
      ["{ArrowUp}", 0],
      ["{ArrowUp}", 0],
      ["{End}", 800],
      ["{PageDown}", 800],
      ["{Home}", 0],
    ];
    const got: number[] = [];
    for (const [key] of steps) {
      await user.keyboard(key);
      got.push(el.scrollTop);
    }
    expect(got).toEqual(steps.map(([, top]) => top));
    expect(thumb).toHaveAttribute("aria-valuenow", "0");
  });

  it("leaves other keys to the page", () => {
    const { el } = makeBox(200, 1000);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;
    const handled = new KeyboardEvent("keydown", { key: "End", cancelable: true });
    const other = new KeyboardEvent("keydown", { key: "a", cancelable: true });
    thumb.dispatchEvent(handled);
    thumb.dispatchEvent(other);
    expect(handled.defaultPrevented).toBe(true);
    expect(other.defaultPrevented).toBe(false);
    expect(el.scrollTop).toBe(800);
  });

  it("follows the element on window scroll and resize", () => {
    const rect = { top: 50, right: 500 };
    const { el } = makeBox(200, 400, rect);
    document.body.appendChild(el);
    stop = startCustomScrollbars();
    const thumb = thumbs()[0]!;
    rect.top = 10;
    rect.right = 300;
    document.body.dispatchEvent(new Event("scroll"));
    expect(thumb.style.top).toBe("10px");
    expect(thumb.style.left).toBe("294px");
    rect.top = 70;
    window.dispatchEvent(new Event("resize"));
    expect(thumb.style.top).toBe("70px");
  });

  it("puts a thumb into the layer that holds its element, so it is drawn with that layer", async () => {
    const { el: behind } = makeBox(200, 400);
    document.body.appendChild(behind);
    stop = startCustomScrollbars();
    const overlay = document.createElement("div");
    overlay.setAttribute("data-layer", "dialog");
    const panel = document.createElement("div");
    const { el: inside } = makeBox(100, 400);
    panel.appendChild(inside);
    overlay.appendChild(panel);
    document.body.appendChild(overlay);
    await flushObservers();

    const [pageThumb, dialogThumb] = thumbs();
    expect(pageThumb!.parentElement).toBe(document.body);
    expect(dialogThumb!.parentElement).toBe(overlay);
    overlay.remove();
    await flushObservers();
    expect(thumbs()).toEqual([pageThumb]);
  });
});
