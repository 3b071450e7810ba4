// What the interface writes to the console, recorded for the end-to-end tests
// (the web view's own console is not readable through WebDriver). Started by
// the entry script of test builds before anything else runs, so a line the
// start writes (a damaged cache set aside, say) is there even when the
// tests' hooks arrive later; release builds never call it.

export interface ConsoleEntry {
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

export const consoleEntries: ConsoleEntry[] = [];
let recording = false;

export function recordConsole(): void {
  if (recording) return;
  recording = true;
  for (const level of ["log", "info", "warn", "error"] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      consoleEntries.push({ level, text: args.map(describeArg).join(" ") });
      original(...args);
    };
  }
}
