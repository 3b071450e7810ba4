// Typed calls to the host's application service.
import { invoke } from "./core";

/** The application's version as the host reports it ("0.6.0"). */
export function appVersion(): Promise<string> {
  return invoke<string>("app.version");
}
