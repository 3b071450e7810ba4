// Build step for the index page: one classic script, first in its head, that
// asks the host for what the start needs before anything else while the
// interface's code is still being fetched and evaluated (the stored session,
// then the opening of the local cache, which the first signed-in screen reads;
// see `earlyCallsScript` in ../host/core), then arms the splash. The call
// bodies are made by the same function as `invoke`'s, so the interface's own
// call takes the answer.
//
// It is a file of its own, not inline: the page's policy runs only scripts
// of its own origin, so a script injected into the page's text never runs.
import { readFileSync } from "node:fs";
import type { HtmlTagDescriptor, Plugin } from "vite";
import { CACHE_DATABASE } from "../data/cacheAddress";
import { ORG_ID_KEY } from "../data/selectedOrg";
import { SESSION_KEY } from "../data/sessionKey";
import { SELECT_PLAYLISTS_BY_ORG } from "../data/statements";
import { callBody, earlyCallsScript } from "../host/core";
import type { FollowUpCall } from "../host/core";

const CACHE_LOAD_BODY = callBody("db.load", { db: CACHE_DATABASE });

/** The calls the index page makes before the interface's code runs. */
export const EARLY_CALL_BODIES: readonly string[] = [
  callBody("secrets.get", { key: SESSION_KEY }),
  // Opened (and on a first start migrated) by the host while the code loads;
  // answered at the first use of the cache (`getDb`).
  CACHE_LOAD_BODY,
];

const ORG_SLOT = "selected organisation";

const SERVICES_READ = { db: CACHE_DATABASE, query: SELECT_PLAYLISTS_BY_ORG, values: [ORG_SLOT] };

/**
 * The side bar's first read of the selected organisation's services, asked
 * together with the cache's opening (`load: true`: the host runs it once the
 * cache is open), so that its answer is waiting when the side bar mounts
 * (it is read only when the page is free, after the first render).
 */
export const EARLY_FOLLOW_UPS: readonly FollowUpCall[] = [
  {
    after: CACHE_LOAD_BODY,
    body: callBody("db.select", SERVICES_READ),
    sent: callBody("db.select", { ...SERVICES_READ, load: true }),
    slot: ORG_SLOT,
    storageKey: ORG_ID_KEY,
  },
];

/** Where the boot script is served, beside the interface's other files. */
export const BOOT_SCRIPT_FILE = "assets/boot.js";

/** The boot script: the early calls, then the splash's own behaviour (splash.js). */
export function bootScript(splash: string): string {
  return `${earlyCallsScript([...EARLY_CALL_BODIES], [...EARLY_FOLLOW_UPS])}\n${splash}`;
}

export function bootScriptTag(): HtmlTagDescriptor {
  // Classic (not a module) so that it runs at once, before the parser goes on.
  return { tag: "script", attrs: { src: `/${BOOT_SCRIPT_FILE}` }, injectTo: "head-prepend" };
}

export function earlyCalls(): Plugin {
  return {
    name: "harmonela-early-calls",
    transformIndexHtml: () => [bootScriptTag()],
    generateBundle() {
      const splash = readFileSync(new URL("./splash.js", import.meta.url), "utf8");
      this.emitFile({ type: "asset", fileName: BOOT_SCRIPT_FILE, source: bootScript(splash) });
    },
  };
}
