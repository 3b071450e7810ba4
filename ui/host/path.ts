// Typed calls to the host's path service.
import { invoke } from "./core";

export type BaseDirectory = "AppConfig" | "AppData" | "AppLocalData" | "AppCache" | "AppLog" | "Download" | "Home";

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>("path.resolve_directory", { directory });
}

export function join(...paths: string[]): Promise<string> {
  return invoke<string>("path.join", { paths });
}
