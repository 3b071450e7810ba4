// The audio folder of a host double: where it is, files put into it, and what
// is left in it, for tests of the code that lists, writes and removes audio.
import * as nodeFs from "node:fs";
import * as nodePath from "node:path";
import { afterEach, beforeEach } from "vitest";
import type { Mock } from "vitest";
import { createHostDouble } from "./hostDouble";
import type { HostDouble } from "./hostDouble";

/** The audio folder under the double's local data directory (not created). */
export function audioDir(host: HostDouble): string {
  return nodePath.join(host.dir("AppLocalData"), "audio");
}

/** Puts files with these names (any content) into the audio folder, creating it. */
export function putAudioFiles(host: HostDouble, names: readonly string[]): void {
  const dir = audioDir(host);
  nodeFs.mkdirSync(dir, { recursive: true });
  for (const name of names) nodeFs.writeFileSync(nodePath.join(dir, name), "x");
}

/** Puts "<id>.m4a" for each song into the audio folder. */
export function audioFiles(host: HostDouble, ids: readonly string[]): void {
  putAudioFiles(
    host,
    ids.map((id) => `${id}.m4a`),
  );
}

/** The names in the audio folder, sorted; none when there is no folder. */
export function audioLeft(host: HostDouble): string[] {
  const dir = audioDir(host);
  return nodeFs.existsSync(dir) ? nodeFs.readdirSync(dir).sort() : [];
}

export interface AudioHost {
  /** This test's host double. */
  host(): HostDouble;
  /** This test's audio folder. */
  dir(): string;
  files(...names: string[]): void;
  left(): string[];
}

/**
 * A new host double for every test (its temporary directories deleted
 * after it), with the test file's mocked `invoke` pointed at it. The test
 * file mocks "../host/core" itself and passes its mocked `invoke`; a
 * `beforeEach` of its own runs after this one's.
 */
export function useAudioHost(invoke: Mock): AudioHost {
  let host: HostDouble;
  beforeEach(() => {
    host = createHostDouble();
    invoke.mockImplementation(host.invoke);
  });
  afterEach(() => host.dispose());
  return {
    host: () => host,
    dir: () => audioDir(host),
    files: (...names) => putAudioFiles(host, names),
    left: () => audioLeft(host),
  };
}
