// Typed calls to the host's process service: the two tools, run by name from
// the application's own directory with an argument list (never a shell).
import { Channel, invoke } from "./core";

export type Program = "yt-dlp" | "ffmpeg";

export interface ProcessOptions {
  /** Working directory; must lie inside the application's directories. */
  cwd?: string;
}

export interface ProcessExit {
  /** Null when the process was ended by a signal. */
  code: number | null;
  signal: number | null;
}

export interface ProcessOutput extends ProcessExit {
  stdout: string;
  stderr: string;
}

/** One message of a spawned process's channel, as the host sends it. */
export type ProcessMessage =
  | { event: "Stdout"; payload: string }
  | { event: "Stderr"; payload: string }
  | { event: "Terminated"; payload: ProcessExit }
  | { event: "Error"; payload: string };

export interface ProcessHandlers {
  onStdout?: (line: string) => void;
  onStderr?: (line: string) => void;
  /** The process has ended; every line came before this. */
  onClose?: (exit: ProcessExit) => void;
  /** Reading the process failed; nothing follows. */
  onError?: (message: string) => void;
}

export interface Child {
  pid: number;
  /** Ends the process; its close follows. Fails when it has already ended. */
  kill(): Promise<void>;
}

/** Runs the program to its end and answers its exit and whole output. */
export function execute(program: Program, args: string[], options: ProcessOptions = {}): Promise<ProcessOutput> {
  return invoke<ProcessOutput>("process.execute", { program, args, options });
}

/**
 * Starts the program and answers once it runs; its lines, then its end,
 * arrive through the handlers. A refused start rejects and calls no handler.
 */
export async function spawn(
  program: Program,
  args: string[],
  handlers: ProcessHandlers,
  options: ProcessOptions = {},
): Promise<Child> {
  // Messages may arrive before the answer: the channel is listening first.
  const channel = new Channel<ProcessMessage>((message) => {
    switch (message.event) {
      case "Stdout":
        handlers.onStdout?.(message.payload);
        break;
      case "Stderr":
        handlers.onStderr?.(message.payload);
        break;
      case "Terminated":
        channel.close();
        handlers.onClose?.(message.payload);
        break;
      case "Error":
        channel.close();
        handlers.onError?.(message.payload);
        break;
    }
  });
  let pid: number;
  try {
    pid = await invoke<number>("process.spawn", { program, args, options }, { channel: channel as Channel<unknown> });
  } catch (err) {
    channel.close();
    throw err;
  }
  return { pid, kill: () => kill(pid) };
}

export function kill(pid: number): Promise<void> {
  return invoke<void>("process.kill", { pid });
}
