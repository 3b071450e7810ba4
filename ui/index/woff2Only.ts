// Build step for the font package's style sheets. Each @font-face lists a
// .woff2 file and a .woff fallback; the web view always takes the .woff2, so
// the fallbacks would only double the fonts in the embedded archive (and the
// work of unpacking it at every start).
import type { Plugin } from "vite";

const WOFF_SOURCE = /,\s*url\(\s*["']?[^)"']+\.woff["']?\s*\)\s*format\(\s*["']woff["']\s*\)/g;

/** The sheet's text with every .woff source after a first one removed. */
export function dropWoffSources(css: string): string {
  return css.replace(WOFF_SOURCE, "");
}

export function woff2Only(): Plugin {
  return {
    name: "harmonela-woff2-only",
    // Before the style-sheet pipeline resolves the url()s into emitted files.
    enforce: "pre",
    transform(code, id) {
      if (!/\/@fontsource\/[^?]+\.css(\?|$)/.test(id)) return null;
      return { code: dropWoffSources(code), map: null };
    },
  };
}
