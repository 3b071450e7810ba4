// Typed calls to the host's file service. Every path must lie inside the
// application's own directories; others fail with "forbidden path: ...".
import { invoke } from "./core";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>("fs.exists", { path });
}

export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke<void>("fs.mkdir", { path, options });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("fs.read_dir", { path });
}

export function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  return invoke<void>("fs.remove", { path, options });
}

/** Moves an entry; an entry at `toPath` is replaced. Both paths must be in scope. */
export function rename(fromPath: string, toPath: string): Promise<void> {
  return invoke<void>("fs.rename", { fromPath, toPath });
}

export interface FileStatus {
  size: number;
  /** Modification time in milliseconds since the epoch. */
  mtime: number;
  isFile: boolean;
  isDirectory: boolean;
}

/** The status of the file at `path` (links followed). */
export function stat(path: string): Promise<FileStatus> {
  return invoke<FileStatus>("fs.stat", { path });
}
