// Every stacking order of the interface comes from the layer scale in the
// tokens; a bare number in some style sheet is how a scroll thumb ended up
// under the dialog it belongs to.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const UI = resolve(__dirname, "..");

function styleFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    if (entry.name === "node_modules" || entry.name === "dist") return [];
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return styleFiles(path);
    return entry.name.endsWith(".css") || entry.name.endsWith(".html") ? [path] : [];
  });
}

function scale(): Map<string, number> {
  const tokens = readFileSync(join(UI, "common/tokens.css"), "utf8");
  return new Map([...tokens.matchAll(/--(z-[a-z-]+):\s*(-?\d+);/g)].map((m) => [m[1]!, Number(m[2])]));
}

describe("layer scale", () => {
  it("is the only source of z-index values in the style sheets and the index page", () => {
    const layers = scale();
    const strays: string[] = [];
    for (const file of styleFiles(UI)) {
      for (const m of readFileSync(file, "utf8").matchAll(/z-index:\s*([^;]+);/g)) {
        const value = m[1]!.trim();
        // The index page paints before the tokens load, so it may carry the token's own number as fallback.
        const use = /^var\(--(z-[a-z-]+)(?:,\s*(-?\d+))?\)$/.exec(value);
        const known = use !== null && layers.has(use[1]!) && (use[2] === undefined || Number(use[2]) === layers.get(use[1]!));
        if (!known) strays.push(`${relative(UI, file)}: z-index: ${value}`);
      }
    }
    expect(strays).toEqual([]);
  });

  it("stacks a layer's parts under its thumbs, thumbs under the pill, the pill under dialogs, dialogs under toasts, toasts under menus and tooltips", () => {
    const z = scale();
    const order = ["z-in-layer-content", "z-in-layer-scrim", "z-in-layer-controls", "z-in-layer-panel", "z-scroll-thumb", "z-offline-pill", "z-dialog", "z-toast", "z-popover", "z-tooltip"].map((name) => z.get(name));
    expect(order.every((v) => v !== undefined)).toBe(true);
    for (let i = 1; i < order.length; i++) expect(order[i]!).toBeGreaterThan(order[i - 1]!);
  });
});
