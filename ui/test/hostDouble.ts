// A stand-in for the host behind `invoke`, for tests. The database commands
// run on a real SQLite (better-sqlite3) migrated with the host's own migration
// files and binding values the way the host does; the file and path commands
// run on a temporary directory that plays the application's directories.
//
// Use from a test file:
//   vi.mock("../host/core", async (importActual) => ({
//     ...(await importActual<typeof import("../host/core")>()),
//     invoke: vi.fn(),
//   }));
//   const host = createHostDouble();
//   vi.mocked(invoke).mockImplementation(host.invoke);
import Database from "better-sqlite3";
import * as nodeFs from "node:fs";
import * as os from "node:os";
import * as nodePath from "node:path";
import { HostError, decodeMessage, encodeMessage } from "../host/core";

// The test runner gives every module its own file's directory.
const MIGRATIONS_DIR = nodePath.resolve(__dirname, "../../src/lib/migrations");

/** The host's migration texts, in the order the host applies them. */
export function migrationTexts(): string[] {
  return nodeFs
    .readdirSync(MIGRATIONS_DIR)
    .filter((name) => name.endsWith(".sql"))
    .sort()
    .map((name) => nodeFs.readFileSync(nodePath.join(MIGRATIONS_DIR, name), "utf8"));
}

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface HostDouble {
  /** Drop-in implementation for the mocked `invoke`. */
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** Every call received, in order, as the host would have decoded it. */
  calls: HostCall[];
  /** The temporary directory holding every application directory. */
  root: string;
  /** Absolute path of a base directory ("AppLocalData", ...). */
  dir(name: string): string;
  /** The cache database once loaded (for seeding and checking). */
  database(): Database.Database;
  /**
   * Makes a call fail with `message` when `when` says so; the call is still
   * recorded. Returns a function that lifts the failure.
   */
  failWhen(when: (call: HostCall) => boolean, message: string): () => void;
  /** Closes the database and deletes the temporary directory. */
  dispose(): void;
}

const BASE_DIRS: Record<string, string> = {
  AppConfig: "config",
  AppData: "data",
  AppLocalData: "local",
  AppCache: "cache",
  AppLog: "log",
  Download: "Downloads",
  Home: "",
};

// The host binds text as TEXT, numbers as REAL, null as NULL and anything
// else as its JSON text.
function bindable(value: unknown): string | number | null {
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return value;
  if (typeof value === "number") return value;
  return JSON.stringify(value);
}

function valuesOf(args: Record<string, unknown>): (string | number | null)[] {
  const values = args["values"];
  if (values === undefined || values === null) return [];
  if (!Array.isArray(values)) throw new HostError("invalid args: `values` must be a list");
  return values.map(bindable);
}

const EXPORT_FOLDER_PREFIX = ".harmonela-export-";

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string") throw new HostError(`invalid args: \`${key}\` must be text`);
  return v;
}

export function createHostDouble(): HostDouble {
  const root = nodeFs.realpathSync(nodeFs.mkdtempSync(nodePath.join(os.tmpdir(), "harmonela-host-")));
  const calls: HostCall[] = [];
  const failures: { when: (call: HostCall) => boolean; message: string }[] = [];
  let db: Database.Database | null = null;
  // The parts sent ahead with db.stage_batch, by handle.
  const staged = new Map<number, Record<string, unknown>[]>();
  let nextStaged = 1;
  let migrated = false;

  const dir = (name: string): string => {
    const sub = BASE_DIRS[name];
    if (sub === undefined) throw new HostError(`unknown base directory: ${name}`);
    return nodePath.join(root, sub);
  };

  const scoped = (args: Record<string, unknown>): string => {
    const p = text(args, "path");
    const normal = nodePath.normalize(p);
    if (!nodePath.isAbsolute(p) || (normal !== root && !normal.startsWith(root + nodePath.sep)))
      throw new HostError(`forbidden path: ${p}`);
    return normal;
  };

  // As the host: only "<Downloads>/.harmonela-export-XXXXXX/out.mp3".
  const exportWorkingFile = (args: Record<string, unknown>): string => {
    const temp = text(args, "temp");
    const work = nodePath.dirname(temp);
    if (
      nodePath.dirname(work) !== dir("Download") ||
      !/^\.harmonela-export-[A-Za-z0-9]{6}$/.test(nodePath.basename(work)) ||
      nodePath.basename(temp) !== "out.mp3" ||
      !nodeFs.lstatSync(work, { throwIfNoEntry: false })?.isDirectory()
    )
      throw new HostError(`arquivo de exportação inválido: "${temp}"`);
    return temp;
  };

  const loaded = (args: Record<string, unknown>): Database.Database => {
    const address = text(args, "db");
    if (!db || address !== "sqlite:harmonela.db") throw new HostError(`database ${address} not loaded`);
    return db;
  };

  const run = (database: Database.Database, query: string, values: (string | number | null)[]) => {
    try {
      const statement = database.prepare(query);
      if (statement.reader) return { rows: statement.all(...values) as unknown[], changes: 0, lastId: 0 };
      const info = statement.run(...values);
      return { rows: [] as unknown[], changes: info.changes, lastId: Number(info.lastInsertRowid) };
    } catch (err) {
      throw new HostError(err instanceof Error ? err.message : String(err));
    }
  };

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    "db.load": (args) => {
      const address = text(args, "db");
      if (!address.startsWith("sqlite:")) throw new HostError(`invalid connection url: ${address}`);
      if (address !== "sqlite:harmonela.db") throw new HostError(`no such database in the double: ${address}`);
      if (!db) {
        nodeFs.mkdirSync(dir("AppConfig"), { recursive: true });
        db = new Database(nodePath.join(dir("AppConfig"), "harmonela.db"));
        // As the host's pool sets up each of its connections.
        db.pragma("foreign_keys = ON");
        // Durability is of no use to a test and every commit would wait for
        // the disk otherwise.
        db.pragma("synchronous = OFF");
      }
      if (!migrated) {
        migrated = true;
        const database = db;
        for (const sql of migrationTexts()) database.transaction(() => database.exec(sql))();
      }
      return address;
    },
    "db.execute": (args) => {
      const out = run(loaded(args), text(args, "query"), valuesOf(args));
      return [out.changes, out.lastId];
    },
    "db.select": (args) => run(loaded(args), text(args, "query"), valuesOf(args)).rows,
    "db.stage_batch": (args) => {
      const statements = args["statements"];
      if (!Array.isArray(statements)) throw new HostError("invalid args: `statements` must be a list");
      staged.set(nextStaged, statements as Record<string, unknown>[]);
      return nextStaged++;
    },
    "db.drop_staged": (args) => staged.delete(Number(args["staged"])),
    "db.execute_batch": (args) => {
      const database = loaded(args);
      const given = args["statements"];
      if (!Array.isArray(given)) throw new HostError("invalid args: `statements` must be a list");
      // Every staged part named is taken (used up) before anything runs.
      const parts = (given as Record<string, unknown>[]).map((s) => {
        if (!("staged" in s)) return [s];
        const part = staged.get(Number(s["staged"]));
        if (!part) throw new HostError(`unknown staged part: ${JSON.stringify(s["staged"])}`);
        staged.delete(Number(s["staged"]));
        return part;
      });
      const statements = parts.flat();
      const atomic = args["atomic"];
      if (atomic !== undefined && atomic !== null && typeof atomic !== "boolean")
        throw new HostError("invalid args: `atomic` must be true or false");
      let applied = 0;
      const apply = () => {
        for (const s of statements as Record<string, unknown>[]) {
          const rows = s["rows"];
          if (rows === undefined) {
            run(database, text(s, "query"), valuesOf(s));
            applied++;
            continue;
          }
          if ("values" in s) throw new HostError("invalid args: a statement takes `values` or `rows`, not both");
          if (!Array.isArray(rows)) throw new HostError("invalid args: `rows` must be a list");
          for (const values of rows) {
            run(database, text(s, "query"), valuesOf({ values }));
            applied++;
          }
        }
      };
      // better-sqlite3 rolls the transaction back when the function throws.
      if (atomic === true) database.transaction(apply)();
      else apply();
      return applied;
    },
    "fs.exists": (args) => {
      try {
        nodeFs.lstatSync(scoped(args));
        return true;
      } catch {
        return false;
      }
    },
    "fs.mkdir": (args) => {
      const options = (args["options"] ?? {}) as { recursive?: boolean };
      nodeFs.mkdirSync(scoped(args), { recursive: options.recursive === true });
      return null;
    },
    "fs.read_dir": (args) =>
      nodeFs.readdirSync(scoped(args), { withFileTypes: true }).map((e) => ({
        name: e.name,
        isDirectory: e.isDirectory(),
        isFile: e.isFile(),
        isSymlink: e.isSymbolicLink(),
      })),
    "fs.remove": (args) => {
      const p = scoped(args);
      const options = (args["options"] ?? {}) as { recursive?: boolean };
      if (!nodeFs.lstatSync(p).isDirectory()) nodeFs.unlinkSync(p);
      else if (options.recursive === true) nodeFs.rmSync(p, { recursive: true });
      else nodeFs.rmdirSync(p);
      return null;
    },
    "fs.rename": (args) => {
      nodeFs.renameSync(scoped({ path: args["fromPath"] }), scoped({ path: args["toPath"] }));
      return null;
    },
    "fs.stat": (args) => {
      const st = nodeFs.statSync(scoped(args));
      return { size: st.size, mtime: Math.floor(st.mtimeMs), isFile: st.isFile(), isDirectory: st.isDirectory(), isSymlink: false };
    },
    "path.resolve_directory": (args) => dir(text(args, "directory")),
    "path.join": (args) => {
      const paths = args["paths"];
      if (!Array.isArray(paths) || !paths.every((p) => typeof p === "string"))
        throw new HostError("invalid args: `paths` must be a list of text");
      return nodePath.join(...(paths as string[]));
    },
    // As the host: the download folder made when missing, a private working
    // folder in it for ffmpeg's file.
    prepare_export: () => {
      nodeFs.mkdirSync(dir("Download"), { recursive: true });
      const work = nodeFs.mkdtempSync(nodePath.join(dir("Download"), EXPORT_FOLDER_PREFIX));
      return nodePath.join(work, "out.mp3");
    },
    // As the host: the working file moved to the first free name, never
    // replacing one; the working folder goes.
    finish_export: (args) => {
      const temp = exportWorkingFile(args);
      const name = text(args, "fileName");
      if (!name.endsWith(".mp3") || nodePath.basename(name) !== name || name === ".mp3")
        throw new HostError(`nome de arquivo inválido para exportação: ${name}`);
      for (let n = 1; ; n++) {
        const target = nodePath.join(dir("Download"), n === 1 ? name : `${name.slice(0, -4)} (${n}).mp3`);
        try {
          nodeFs.linkSync(temp, target);
        } catch (err) {
          if ((err as NodeJS.ErrnoException).code === "EEXIST") continue;
          throw err;
        }
        nodeFs.rmSync(nodePath.dirname(temp), { recursive: true });
        return target;
      }
    },
    discard_export: (args) => {
      nodeFs.rmSync(nodePath.dirname(exportWorkingFile(args)), { recursive: true, force: true });
      return null;
    },
  };

  const invoke = async <T>(cmd: string, rawArgs: Record<string, unknown> = {}): Promise<T> => {
    // Through the wire form and back, so the double sees what the host would.
    const args = decodeMessage<Record<string, unknown>>(encodeMessage(rawArgs));
    const call = { cmd, args };
    calls.push(call);
    await Promise.resolve();
    const failure = failures.find((f) => f.when(call));
    if (failure) throw new HostError(failure.message);
    const handler = handlers[cmd];
    if (!handler) throw new HostError(`unknown command: ${cmd}`);
    let result: unknown;
    try {
      result = handler(args);
    } catch (err) {
      if (err instanceof HostError) throw err;
      throw new HostError(err instanceof Error ? err.message : String(err));
    }
    return decodeMessage<T>(encodeMessage(result));
  };

  return {
    invoke,
    calls,
    root,
    dir,
    database() {
      if (!db) throw new Error("the cache database has not been loaded");
      return db;
    },
    failWhen(when, message) {
      const failure = { when, message };
      failures.push(failure);
      return () => {
        const i = failures.indexOf(failure);
        if (i >= 0) failures.splice(i, 1);
      };
    },
    dispose() {
      db?.close();
      db = null;
      nodeFs.rmSync(root, { recursive: true, force: true });
    },
  };
}
