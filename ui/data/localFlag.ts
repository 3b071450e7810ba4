// On/off settings of this computer, each under its own local-storage key as
// "true" or "false". Anything else, or storage that cannot be read, counts
// as on: the settings are on by default.

export function readFlag(key: string): boolean {
  try {
    return localStorage.getItem(key) !== "false";
  } catch {
    return true;
  }
}

/** Stores the setting; a failed write is logged under `logTag` and the setting holds for this run. */
export function writeFlag(key: string, on: boolean, logTag: string): void {
  try {
    localStorage.setItem(key, on ? "true" : "false");
  } catch (err) {
    console.warn(`[${logTag}] não foi possível guardar a escolha:`, err);
  }
}
