// What the start-up benchmarks share: the processes of one start (read from
// /proc, so that only our own driver's process group counts), when a
// process started, and the floor every start is set against: a bare
// WebKitGTK window (tests/bench/blank_window.cpp: a blank page on a custom
// scheme, automation allowed) launched the same way and timed from its
// process start to its page's first script.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { APP, launchApp, waitFor } from "../e2e/harness.mjs";

const ticks = 100; // USER_HZ on Linux
const bootEpochMs = Number(/btime (\d+)/.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;

/** Every process of the machine: name, parent, group, start (ticks) and resident size. */
export function procs() {
  const out = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const fields = stat.slice(close + 2).split(" ");
      const status = readFileSync(`/proc/${d}/status`, "utf8");
      out.set(Number(d), {
        name: stat.slice(stat.indexOf("(") + 1, close),
        ppid: Number(fields[1]),
        pgrp: Number(fields[2]),
        start: Number(fields[19]),
        rssKb: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0),
      });
    } catch {}
  }
  return out;
}

/**
 * Proportional set size and anonymous memory of a process in KiB (0 once it
 * is gone), from /proc/<pid>/smaps_rollup.
 */
function rollupKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    return { pss: field("Pss"), anon: field("Anonymous") };
  } catch {
    return { pss: 0, anon: 0 };
  }
}

/** Proportional set size of a process in KiB (0 once it is gone). */
export const pssKb = (pid) => rollupKb(pid).pss;

/**
 * The proportional set size of `root` and of each of its descendants (the
 * web view's processes among them), in MiB; `anonMb` beside each, the
 * process's own anonymous memory. PSS shares a library's pages among every
 * process of the machine that maps it, so it moves with whatever else runs;
 * the anonymous part does not.
 */
export function familyPss(root) {
  const each = family(procs(), root).map((p) => {
    const kb = rollupKb(p.pid);
    return { name: p.name, mb: kb.pss / 1024, anonMb: kb.anon / 1024 };
  });
  const sum = (key) => each.reduce((total, p) => total + p[key], 0);
  return { mb: sum("mb"), anonMb: sum("anonMb"), each };
}

/**
 * With BENCH_SMAPS_DIR set, copies /proc/<pid>/smaps of `root` and of each
 * of its descendants there as "<label>-<name>.<pid>.smaps": which mappings
 * (heap, anonymous, which libraries) a figure is made of.
 */
export function saveSmaps(root, label) {
  const dir = process.env.BENCH_SMAPS_DIR;
  if (!dir) return;
  for (const p of family(procs(), root)) {
    try {
      writeFileSync(join(dir, `${label}-${p.name}.${p.pid}.smaps`), readFileSync(`/proc/${p.pid}/smaps`));
    } catch {}
  }
}

/** "name 12.3, other 4.5" of `familyPss`'s processes. */
export const pssText = (pss) => pss.each.map((p) => `${p.name} ${p.mb.toFixed(1)}`).join(", ");

/** "anonymous 80.1 (name 40.0, other 40.1)" of `familyPss`'s processes. */
export const anonText = (pss) =>
  `anonymous ${pss.anonMb.toFixed(1)} (${pss.each.map((p) => `${p.name} ${p.anonMb.toFixed(1)}`).join(", ")})`;

/** The process `root` and all its descendants. */
export function family(all, root) {
  const ids = [root];
  for (let i = 0; i < ids.length; i++) for (const [pid, p] of all) if (p.ppid === ids[i]) ids.push(pid);
  return ids.map((pid) => ({ pid, ...all.get(pid) }));
}

/** Milliseconds since the epoch at which a process started (10 ms resolution). */
export const startOf = (proc) => bootEpochMs + (proc.start / ticks) * 1000;

/** The application's host process of a launch, found in the driver's own process group. */
export function hostOf(app) {
  const all = procs();
  const host = [...all].find(([, p]) => p.pgrp === app.processGroup && p.name.startsWith("harmonela_deskt"));
  if (!host) throw new Error("host process not found");
  return { all, pid: host[0], proc: host[1], startMs: startOf(host[1]) };
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Builds the bare window next to the application (it is not part of `all`); answers its path. */
export function buildBlankWindow() {
  execFileSync("cmake", ["--build", dirname(APP), "--target", "bench_blank_window"], { stdio: "inherit" });
  return join(dirname(APP), "bench_blank_window");
}

/**
 * One start of the bare window: { firstScript, origin } in ms after its
 * process start (its first script, and its page's time origin), and
 * pss, the proportional set size of its processes once the page shows
 * (`familyPss`).
 */
export async function measureBlank(binary) {
  const win = await launchApp({ binary, browserName: "bench-blank-window" });
  try {
    const at = await waitFor(
      "the blank page's first script",
      () =>
        win.driver.executeScript(
          "return window.__firstScriptAt === undefined ? null : performance.timeOrigin + window.__firstScriptAt",
        ),
      20000,
    );
    const found = [...procs()].find(([, p]) => p.pgrp === win.processGroup && p.name.startsWith("bench_blank_win"));
    if (!found) throw new Error("blank window process not found");
    const [pid, proc] = found;
    const origin = (await win.driver.executeScript("return performance.timeOrigin")) - startOf(proc);
    saveSmaps(pid, "blank");
    return { firstScript: at - startOf(proc), origin, pss: familyPss(pid) };
  } finally {
    await win.close();
  }
}

/** "MISSED" when `value` is over `target`, else "". */
export const missed = (value, target) => (value > target ? "MISSED" : "");
