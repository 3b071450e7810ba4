// Application directories laid out as the release build makes them, from the
// test build's programs, for the tests that install or update one.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const build = join(resolve(fileURLToPath(new URL("../..", import.meta.url))), "build/test");

/** `executable` with its VERSION file and icons in `dir`; answers `dir`. */
export function bundle(dir, executable, version) {
  mkdirSync(join(dir, "icons"), { recursive: true });
  copyFileSync(executable, join(dir, "harmonela_desktop"));
  execFileSync("chmod", ["755", join(dir, "harmonela_desktop")]);
  writeFileSync(join(dir, "VERSION"), `${version}\n`);
  for (const icon of ["32x32.png", "128x128.png", "128x128@2x.png"]) copyFileSync(join(build, "icons", icon), join(dir, "icons", icon));
  return dir;
}
