import { describe, expect, it } from "vitest";
import { dropWoffSources, woff2Only } from "./woff2Only";

const face = (src: string) => `@font-face {\n  font-family: 'Inter';\n  src: ${src};\n  unicode-range: U+0000-00FF;\n}\n`;

describe("woff2Only", () => {
  it.each([
    [
      "drops the .woff fallback after the .woff2",
      "url(./files/inter-latin-400-normal.woff2) format('woff2'), url(./files/inter-latin-400-normal.woff) format('woff')",
      "url(./files/inter-latin-400-normal.woff2) format('woff2')",
    ],
    [
      "quoted urls and double-quoted formats",
      `url("./a.woff2") format("woff2"), url( "./a.woff" ) format( "woff" )`,
      `url("./a.woff2") format("woff2")`,
    ],
    ["leaves a lone .woff2 alone", "url(./a.woff2) format('woff2')", "url(./a.woff2) format('woff2')"],
    [
      "does not take a .woff2 for a .woff",
      "url(./a.woff2) format('woff2'), url(./b.woff2) format('woff2')",
      "url(./a.woff2) format('woff2'), url(./b.woff2) format('woff2')",
    ],
  ])("%s", (_name, src, expected) => {
    expect(dropWoffSources(face(src))).toBe(face(expected));
  });

  it("rewrites every face of a sheet", () => {
    const sheet = face("url(./a.woff2) format('woff2'), url(./a.woff) format('woff')").repeat(7);
    expect(dropWoffSources(sheet)).not.toContain(".woff)");
    expect(dropWoffSources(sheet).match(/\.woff2\)/g)).toHaveLength(7);
  });

  it("touches only the font package's sheets", () => {
    const plugin = woff2Only();
    const transform = plugin.transform as (code: string, id: string) => { code: string } | null;
    const css = face("url(./a.woff2) format('woff2'), url(./a.woff) format('woff')");
    expect(transform(css, "/repo/ui/node_modules/@fontsource/inter/400.css")?.code).toBe(
      face("url(./a.woff2) format('woff2')"),
    );
    expect(transform(css, "/repo/ui/common/page.css")).toBeNull();
    expect(transform("export {}", "/repo/ui/node_modules/@fontsource/inter/index.js")).toBeNull();
  });
});
