// Build step for the index page: an inline script, first in its head, that
// asks the host for what the start needs before anything else while the
// interface's code is still being fetched and evaluated (the stored session;
// see `earlyCallsScript` in ../host/core). The call bodies are made by the
// same function as `invoke`'s, so the interface's own call takes the answer.
import type { HtmlTagDescriptor, Plugin } from "vite";
import { SESSION_KEY } from "../data/sessionKey";
import { callBody, earlyCallsScript } from "../host/core";

/** The calls the index page makes before the interface's code runs. */
export const EARLY_CALL_BODIES: readonly string[] = [callBody("secrets.get", { key: SESSION_KEY })];

export function earlyCallsTag(): HtmlTagDescriptor {
  return { tag: "script", children: earlyCallsScript([...EARLY_CALL_BODIES]), injectTo: "head-prepend" };
}

export function earlyCalls(): Plugin {
  return {
    name: "harmonela-early-calls",
    transformIndexHtml: () => [earlyCallsTag()],
  };
}
