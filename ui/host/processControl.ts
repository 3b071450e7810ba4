// Typed calls to the host's process-control service.
import { invoke } from "./core";

/** Ends the application and starts the installed executable again. */
export function relaunch(): Promise<void> {
  return invoke<void>("process_control.restart");
}
