import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { VirtualList } from "./VirtualList";

// Without layout the view counts as 800 px: with rows of 100 px, 8 rows in
// view and 4 beyond each edge; 17 row elements at most.
const ROW = 100;
const numbers = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `item ${from + i}`);

function List({ items, resetKey }: { items: readonly string[]; resetKey?: string }) {
  return <VirtualList items={items} rowHeight={ROW} label="Itens" resetKey={resetKey} renderItem={(item) => <span>{item}</span>} />;
}

const rows = () => within(screen.getByRole("list", { name: "Itens" })).queryAllByRole("listitem");
const texts = () => rows().map((r) => r.textContent);
const scroller = () => document.querySelector(".virtual-list") as HTMLElement;
function scrollTo(top: number) {
  scroller().scrollTop = top;
  fireEvent.scroll(scroller());
}

describe("the virtual list's row elements", () => {
  afterEach(cleanup);

  it("scrolling gives the element of a row that left to a row that came in, the elements kept in the order of their rows", () => {
    render(<List items={numbers(100)} />);
    expect(texts()).toEqual(numbers(12));
    const before = new Set(rows());

    scrollTo(20 * ROW);
    // Rows 16 to 31: the 4 above the view, the 8 in it, the 4 below.
    expect(texts()).toEqual(numbers(16, 16));
    const now = rows();
    expect(now.filter((r) => before.has(r))).toHaveLength(12);
    for (const [i, r] of now.entries()) expect(r.style.top).toBe(`${(16 + i) * ROW}px`);

    scrollTo(0);
    expect(texts()).toEqual(numbers(12));
    expect(new Set([...now, ...rows()]).size).toBeLessThanOrEqual(17);
  });

  it("a new list is drawn in the elements already there; a new reset key draws its top rows with the list scrolled back", () => {
    const { rerender } = render(<List items={numbers(100)} resetKey="" />);
    const first = rows();
    rerender(<List items={numbers(100, 500)} resetKey="" />);
    expect(texts()).toEqual(numbers(12, 500));
    expect(rows()).toEqual(first);

    scrollTo(20 * ROW);
    rerender(<List items={numbers(30, 900)} resetKey="search" />);
    expect(scroller().scrollTop).toBe(0);
    expect(texts()).toEqual(numbers(12, 900));

    // A list of one row, then a longer one: the row kept, the others mounted again.
    rerender(<List items={["alone"]} resetKey="search 2" />);
    const alone = rows();
    expect(alone).toHaveLength(1);
    rerender(<List items={numbers(100)} resetKey="search 3" />);
    expect(texts()).toEqual(numbers(12));
    expect(rows()[0]).toBe(alone[0]);
  });
});
