import { lazy } from "react";
import type { ComponentType } from "react";

/**
 * A screen that no start shows: its code is a chunk of its own, so the
 * script every start fetches and parses is smaller. It is fetched on the
 * first visit, or before by `preload`. Once fetched, the first visit renders
 * it at once: a lazy component handed a promise, even a settled one, learns
 * of its value only a task later, and the content area is drawn empty
 * meanwhile.
 */
export function later<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) {
  let loaded: { default: ComponentType } | null = null;
  const preload = () => load().then((module) => (loaded = { default: module[name] }));
  // A thenable that calls back at once: the lazy component reads it in the
  // same render.
  const settled = (value: { default: ComponentType }) =>
    ({ then: (done: (v: typeof value) => void) => done(value) }) as unknown as Promise<typeof value>;
  const Screen = lazy(() => (loaded ? settled(loaded) : preload()));
  return { Screen, preload };
}
