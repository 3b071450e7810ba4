import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { VirtualList } from "./VirtualList";

// Without layout the view counts as 800 px: with rows of 100 px, 8 rows in
// view and 4 beyond each edge; 17 row elements at most.
const ROW = 100;
const numbers = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `item ${from + i}`);

// Each row's item is its text; the key stands for it, as a song's id does.
const itemKey = (item: string) => `key:${item}`;

function List({ items, resetKey }: { items: readonly string[]; resetKey?: string }) {
  return <VirtualList items={items} rowHeight={ROW} label="Itens" resetKey={resetKey} getKey={itemKey} renderItem={(item) => <span>{item}</span>} />;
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

// Rows with two controls, and a search field above the list.
function Controls({ items }: { items: readonly string[] }) {
  return (
    <>
      <input aria-label="Buscar" />
      <VirtualList
        items={items}
        rowHeight={ROW}
        label="Itens"
        getKey={itemKey}
        renderItem={(item) => (
          <>
            <span className="text">{item}</span>
            <button type="button">Tocar</button>
            <button type="button">Mais ações</button>
          </>
        )}
      />
    </>
  );
}

const CONTROLS = ["Tocar", "Mais ações"] as const;
const control = (item: string, name: (typeof CONTROLS)[number]) =>
  within(rows().find((r) => r.querySelector(".text")?.textContent === item)!).getByRole("button", { name });
/** Where focus is: a row's control (its item and name), the list, the field, or nothing. */
function focusNow(): string {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return "nothing";
  if (el === screen.getByRole("list", { name: "Itens" })) return "the list";
  if (el === screen.getByRole("textbox", { name: "Buscar" })) return "the field";
  return `${el.closest("[role=listitem]")?.querySelector(".text")?.textContent} / ${el.textContent}`;
}

describe("keyboard focus in the virtual list", () => {
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it.each([
    {
      name: "the focused item moved down a place (one came in above): the same control of its new row",
      focus: ["item 3", "Mais ações"],
      next: ["new", ...numbers(100)],
      then: "item 3 / Mais ações",
    },
    {
      name: "the focused item moved to the top: the same control of its new row",
      focus: ["item 6", "Tocar"],
      next: ["item 6", ...numbers(6), ...numbers(50, 7)],
      then: "item 6 / Tocar",
    },
    { name: "the focused item left the list: the list", focus: ["item 3", "Tocar"], next: [...numbers(3), ...numbers(50, 4)], then: "the list" },
    { name: "the focused item moved beyond the mounted rows: the list", focus: ["item 3", "Tocar"], next: [...numbers(3), ...numbers(60, 4), "item 3"], then: "the list" },
    // Its row element removed with it: focus fell to the page.
    { name: "a shorter list took the focused row away: the list", focus: ["item 10", "Mais ações"], next: numbers(3), then: "the list" },
    { name: "the focused item stayed in its place: left as it was", focus: ["item 3", "Tocar"], next: [...numbers(4), "new", ...numbers(50, 4)], then: "item 3 / Tocar" },
    { name: "focus in the search field: kept there", focus: "field", next: ["new", ...numbers(100)], then: "the field" },
    { name: "nothing focused: nothing", focus: null, next: ["new", ...numbers(100)], then: "nothing" },
  ] as { name: string; focus: [string, (typeof CONTROLS)[number]] | "field" | null; next: string[]; then: string }[])("$name", ({ focus, next, then }) => {
    const { rerender } = render(<Controls items={numbers(100)} />);
    if (Array.isArray(focus)) control(...focus).focus();
    else if (focus === "field") {
      // Tabbed to a card first, then into the field.
      control("item 3", "Tocar").focus();
      screen.getByRole("textbox", { name: "Buscar" }).focus();
    }
    const moves = vi.spyOn(HTMLElement.prototype, "focus");

    rerender(<Controls items={next} />);
    expect(focusNow()).toBe(then);
    // Never scrolled to: the view stays where the member reads.
    for (const call of moves.mock.calls) expect(call).toEqual([{ preventScroll: true }]);
  });

  it("focus given up (a click on nothing) is not brought back; a row scrolled away with focus leaves it on the list", () => {
    const { rerender } = render(<Controls items={numbers(100)} />);
    const button = control("item 3", "Tocar");
    button.focus();
    button.blur();
    rerender(<Controls items={["new", ...numbers(100)]} />);
    expect(focusNow()).toBe("nothing");

    control("item 2", "Mais ações").focus();
    scrollTo(30 * ROW);
    // Its element now draws a row further down: not that row's control.
    expect(focusNow()).toBe("the list");
    scrollTo(0);
    expect(focusNow()).toBe("the list");
  });
});
