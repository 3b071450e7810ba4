// Build step: the backend client's parts that the application never uses
// (realtime, file storage, edge functions) are resolved to the stand-ins of
// ../data/absentClientParts. The client keeps its own package and API; only
// its constructor's helpers change. The unit tests resolve the same way, so
// they run the client the application ships.
import { fileURLToPath } from "node:url";

const STAND_INS = fileURLToPath(new URL("../data/absentClientParts.ts", import.meta.url));

export const ABSENT_CLIENT_PARTS = ["@supabase/realtime-js", "@supabase/storage-js", "@supabase/functions-js"];

/** Aliases for Vite's `resolve.alias`. */
export function absentClientParts(): { find: RegExp; replacement: string }[] {
  return ABSENT_CLIENT_PARTS.map((name) => ({
    find: new RegExp(`^${name.replace(/[/.]/g, "\\$&")}$`),
    replacement: STAND_INS,
  }));
}
