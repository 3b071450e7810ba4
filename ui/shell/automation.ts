// Hooks for the end-to-end tests, loaded only by the test build: navigation
// through the running router, the signed-in state, and a record of what the
// interface wrote to the console from its first moment (the web view's own
// console is not readable through WebDriver).
import { useAuthStore } from "../data/authStore";
import { appRouter } from "./App";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

interface ConsoleEntry {
  level: "log" | "info" | "warn" | "error";
  text: string;
}

function describeArg(arg: unknown): string {
  if (typeof arg === "string") return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}`;
  try {
    return JSON.stringify(arg) ?? String(arg);
  } catch {
    return String(arg);
  }
}

const entries: ConsoleEntry[] = [];
for (const level of ["log", "info", "warn", "error"] as const) {
  const original = console[level].bind(console);
  console[level] = (...args: unknown[]) => {
    entries.push({ level, text: args.map(describeArg).join(" ") });
    original(...args);
  };
}

// The object is shared with the data side's hooks: add keys, never replace it.
const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  console: entries,
  navigate(to: string, replace = false): boolean {
    const router = appRouter();
    if (!router) return false;
    void router.navigate(to, { replace });
    return true;
  },
  signedIn: (): boolean => useAuthStore.getState().user !== null,
  shellReady: true,
});
