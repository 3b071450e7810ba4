// The interface's folders import downwards only: no folder imports one that
// imports it back, directly or through others, and the foundation (host
// wrappers, data, shared controls) imports no feature folder. A shared piece
// that two features need lives below both. Test code (the tests and the
// fakes of ui/test) may reach anywhere.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const UI = __dirname;
const FOUNDATION = ["host", "data", "common"];

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    if (["node_modules", "dist", "test"].includes(entry.name) && dir === UI) return [];
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const SPECIFIERS = /\b(?:import|export)\s[^;]*?\bfrom\s*["']([^"']+)["']|\bimport\s*\(?\s*["']([^"']+)["']/g;

/** Folder → folder it imports → one file and specifier that does it. */
type Graph = Map<string, Map<string, string>>;

function folderOf(path: string): string | null {
  const parts = relative(UI, path).split("/");
  return parts.length > 1 ? parts[0]! : null;
}

function importGraph(): Graph {
  const graph: Graph = new Map();
  for (const file of sourceFiles(UI)) {
    const from = folderOf(file);
    if (!from) continue;
    for (const m of readFileSync(file, "utf8").matchAll(SPECIFIERS)) {
      const specifier = m[1] ?? m[2]!;
      if (!specifier.startsWith(".")) continue;
      const to = folderOf(resolve(dirname(file), specifier));
      if (!to || to === from) continue;
      if (!graph.has(from)) graph.set(from, new Map());
      const targets = graph.get(from)!;
      if (!targets.has(to)) targets.set(to, `${relative(UI, file)} → ${specifier}`);
    }
  }
  return graph;
}

/** Every cycle of folders, each once, as the path that closes it ("a → b → a"). */
function folderCycles(edges: ReadonlyMap<string, Iterable<string>>): string[][] {
  const cycles = new Map<string, string[]>();
  const visit = (node: string, path: string[]) => {
    for (const next of edges.get(node) ?? []) {
      const at = path.indexOf(next);
      if (at >= 0) {
        const cycle = path.slice(at);
        // The same cycle found from another of its folders is one cycle.
        const start = cycle.indexOf([...cycle].sort()[0]!);
        const key = [...cycle.slice(start), ...cycle.slice(0, start)];
        cycles.set(key.join(" "), [...key, key[0]!]);
      } else {
        visit(next, [...path, next]);
      }
    }
  };
  for (const node of edges.keys()) visit(node, [node]);
  return [...cycles.values()];
}

const edgesOf = (graph: Graph) => new Map([...graph].map(([from, targets]) => [from, [...targets.keys()]]));

describe("the folders' imports", () => {
  it("the cycle finder sees a direct, a longer and several cycles, and none in a layered graph", () => {
    const graph = (text: string) =>
      new Map(text.split(",").map((edge) => edge.split(">")).map(([from, to]) => [from!, to!.split("")]));
    expect(folderCycles(graph("a>b,b>a"))).toEqual([["a", "b", "a"]]);
    expect(folderCycles(graph("a>b,b>c,c>a,d>a"))).toEqual([["a", "b", "c", "a"]]);
    expect(folderCycles(graph("a>bc,b>a,c>d,d>c")).map((c) => c.join(""))).toEqual(["aba", "cdc"]);
    expect(folderCycles(graph("a>bc,b>c,c>d,d>e"))).toEqual([]);
  });

  it("form no cycle", () => {
    const graph = importGraph();
    // Sanity: the reading found the program's folders and their imports.
    expect(graph.get("shell")?.has("player")).toBe(true);
    const described = folderCycles(edgesOf(graph)).map((cycle) =>
      cycle.slice(1).map((to, i) => `${cycle[i]} → ${to} (${graph.get(cycle[i]!)!.get(to)})`).join("; "),
    );
    expect(described).toEqual([]);
  });

  it("leave the foundation free of the features", () => {
    const graph = importGraph();
    const upward = FOUNDATION.flatMap((from) =>
      [...(graph.get(from) ?? [])].filter(([to]) => !FOUNDATION.includes(to)).map(([to, where]) => `${from} → ${to} (${where})`),
    );
    expect(upward).toEqual([]);
  });
});
