// Telling the member that the local copy was found damaged and is being made
// anew: one toast per remaking, and a sync that brings the church back
// without waiting for the next change or start.
export const REBUILT_TOAST_TITLE = "A cópia local estava danificada";
export const REBUILT_TOAST_BODY = "Ela está sendo refeita com os dados da igreja. O arquivo antigo foi guardado.";
/** Long enough to be read on a start; the member may close it before. */
export const REBUILT_TOAST_MS = 10_000;

export interface RebuildSteps {
  /** Calls back with the kept file of each remaking, past ones first; answers the unsubscribe. */
  subscribe: (listener: (keptFile: string) => void) => () => void;
  showToast: (title: string, body: string) => void;
  /** Runs the organisation's sync again (it reads everything into the new copy). */
  resync: () => void;
}

// Remakings already told, across the signed-in root's mounts.
const told = new Set<string>();

/** Tells each remaking once for the run; answers the unsubscribe. */
export function tellCacheRebuilt(steps: RebuildSteps, seen: Set<string> = told): () => void {
  return steps.subscribe((keptFile) => {
    if (seen.has(keptFile)) return;
    seen.add(keptFile);
    steps.showToast(REBUILT_TOAST_TITLE, REBUILT_TOAST_BODY);
    steps.resync();
  });
}
