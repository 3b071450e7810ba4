// The one way from the interface to the host. Calls go to the host as POST
// requests on the page's own origin and come back as their answer; channel
// messages and events are pushed by the host through window.__harmonelaPush.
//
// Wire form: JSON, with byte data (Uint8Array / ArrayBuffer) carried as
// {"$b64": "<base64>"}; a call whose whole result is bytes is answered as a
// raw octet stream.

const IPC_PATH = "/__ipc";
const OCTET_STREAM = "application/octet-stream";

export class HostError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "HostError";
  }
}

type Push =
  | { t: "c"; id: number; m: unknown }
  | { t: "e"; event: string; id: number; payload: unknown };

declare global {
  interface Window {
    __harmonelaPush?: (messages: string) => void;
    __harmonelaEarlyCalls?: Record<string, Promise<EarlyAnswer>>;
    /** The early calls whose answers have arrived, by body. */
    __harmonelaEarlyAnswers?: Record<string, EarlyAnswer>;
    __HARMONELA__?: { mediaBase?: string };
  }
}

// ---- byte data <-> base64 ------------------------------------------------

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step) as unknown as number[]);
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function isBytes(v: unknown): v is Uint8Array | ArrayBuffer {
  return v instanceof Uint8Array || v instanceof ArrayBuffer;
}

// Whether byte data sits anywhere in a value. A replacer (or reviver) is a
// call back into script for every value; skipping it when there is nothing to
// convert keeps large messages (thousands of rows) cheap.
function holdsBytes(v: unknown, depth = 0): boolean {
  if (v === null || typeof v !== "object") return false;
  if (isBytes(v)) return true;
  if (depth > 64) return true; // let the replacer walk anything this deep
  if (Array.isArray(v)) {
    for (const item of v) if (holdsBytes(item, depth + 1)) return true;
    return false;
  }
  for (const key in v) {
    if (Object.prototype.hasOwnProperty.call(v, key) && holdsBytes((v as Record<string, unknown>)[key], depth + 1)) return true;
  }
  return false;
}

export function encodeMessage(value: unknown): string {
  if (!holdsBytes(value)) return JSON.stringify(value);
  return JSON.stringify(value, (_key, v: unknown) => {
    if (v instanceof Uint8Array) return { $b64: bytesToBase64(v) };
    if (v instanceof ArrayBuffer) return { $b64: bytesToBase64(new Uint8Array(v)) };
    return v;
  });
}

function revive(_key: string, v: unknown): unknown {
  if (v !== null && typeof v === "object" && !Array.isArray(v)) {
    const o = v as Record<string, unknown>;
    const b = o["$b64"];
    if (typeof b === "string" && Object.keys(o).length === 1) return base64ToBytes(b);
  }
  return v;
}

export function decodeMessage<T>(text: string): T {
  // Without the marker anywhere in the text there is nothing to revive.
  if (!text.includes('"$b64"')) return JSON.parse(text) as T;
  return JSON.parse(text, revive) as T;
}

// ---- channels -------------------------------------------------------------

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/** An ordered stream of messages from the host for one call. */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; the host may still be sending. */
  close(): void {
    channels.delete(this.id);
  }
}

// ---- events -----------------------------------------------------------------

const listeners = new Map<number, (payload: unknown) => void>();

function deliver(messages: Push[]): void {
  for (const msg of messages) {
    try {
      if (msg.t === "c") channels.get(msg.id)?.onmessage(msg.m);
      else if (msg.t === "e") listeners.get(msg.id)?.(msg.payload);
    } catch (err) {
      console.error("[host] falha ao entregar mensagem:", err);
    }
  }
}

if (typeof window !== "undefined") {
  // The host hands over a batch of messages as one JSON text.
  window.__harmonelaPush = (messages) => deliver(decodeMessage<Push[]>(messages));
}

// ---- calls ------------------------------------------------------------------

export interface InvokeOptions {
  channel?: Channel<unknown>;
  /**
   * The arguments hold no byte data (a database batch's rows): the message is
   * made without walking them for any, which for megabytes of rows costs more
   * than making the text itself.
   */
  textOnly?: boolean;
}

/** The request body of a call, exactly as `invoke` posts it. */
export function callBody(cmd: string, args: Record<string, unknown>, channelId: number | null = null, textOnly = false): string {
  const message = { cmd, args, channel: channelId };
  return textOnly ? JSON.stringify(message) : encodeMessage(message);
}

/** A call's answer as read by the index page before the interface's code ran. */
export interface EarlyAnswer {
  ok: boolean;
  /** The text of the answer, or its bytes when it is a raw octet stream. */
  data: string | ArrayBuffer;
}

/**
 * Source of the index page's inline script that posts the given call
 * bodies while the interface's code is still loading; `invoke` takes each
 * answer once, for the first call with the same body. The start needs the
 * stored session before anything else, and otherwise asks for it only once
 * the whole bundle has been fetched and evaluated. Answers are read there
 * (text, or bytes for an octet stream); decoding and errors stay with `invoke`.
 */
export function earlyCallsScript(bodies: string[], followUps: FollowUpCall[] = []): string {
  return (
    `(function(){var calls=window.__harmonelaEarlyCalls={},arrived=window.__harmonelaEarlyAnswers={};` +
    `function post(body,sent){` +
    `calls[body]=fetch(${JSON.stringify(IPC_PATH)},{method:"POST",headers:{"Content-Type":"application/json"},body:sent||body})` +
    `.then(function(r){var bytes=r.ok&&(r.headers.get("Content-Type")||"").indexOf(${JSON.stringify(OCTET_STREAM)})===0;` +
    `return(bytes?r.arrayBuffer():r.text()).then(function(data){var a={ok:r.ok,data:data};arrived[body]=a;return a;});});` +
    // A failure no call comes to take (the cache in a start that never
    // signs in) is no unhandled rejection; the one that takes it still fails.
    `calls[body].catch(function(){});}` +
    `${JSON.stringify(bodies)}.forEach(function(b){post(b);});` +
    // Posted beside the first call, not after its answer: the host makes the
    // read wait for it. When the first call fails, the read's answer (the
    // same failure) is dropped before anyone can take it, and the interface
    // asks again once it has dealt with that failure.
    `${JSON.stringify(followUps)}.forEach(function(f){var first=calls[f.after];if(!first)return;` +
    `var v=null;try{v=localStorage.getItem(f.storageKey);}catch(e){}if(!v)return;` +
    `function fill(t){return t.split(JSON.stringify(f.slot)).join(JSON.stringify(v));}var body=fill(f.body);` +
    `post(body,fill(f.sent));var mine=calls[body];` +
    `function drop(){if(calls[body]===mine){delete calls[body];delete arrived[body];}}` +
    `first.then(function(a){if(!a.ok)drop();},drop);});})();`
  );
}

/**
 * A call the index page makes beside its first calls, with a value the page
 * has stored (the selected organisation) in its body, that the host answers
 * once one of them is done.
 */
export interface FollowUpCall {
  /** The body of the early call it depends on; its answer is dropped when that one fails. */
  after: string;
  /** The body of the interface's own call that takes the answer, with `slot` (as a JSON string) where the stored value goes. */
  body: string;
  /** What is posted: `body` with what makes the host wait for `after`. */
  sent: string;
  slot: string;
  /** Where the value is kept in localStorage; nothing is asked when none is. */
  storageKey: string;
}

/**
 * Drops the early calls of `cmd` nobody has taken yet, answered or not: a
 * read made at the start is out of date once the cache has been written.
 */
export function forgetEarlyCalls(cmd: string): void {
  if (typeof window === "undefined") return;
  const prefix = callBody(cmd, {}).slice(0, -`{},"channel":null}`.length);
  for (const table of [window.__harmonelaEarlyCalls, window.__harmonelaEarlyAnswers]) {
    if (!table) continue;
    for (const body of Object.keys(table)) if (body.startsWith(prefix)) delete table[body];
  }
}

function takeEarlyAnswer(body: string): Promise<EarlyAnswer> | undefined {
  if (typeof window === "undefined") return undefined;
  const calls = window.__harmonelaEarlyCalls;
  const early = calls?.[body];
  if (early) delete calls[body];
  delete window.__harmonelaEarlyAnswers?.[body];
  return early;
}

// An early call's answer decoded exactly as `invoke` decodes its own.
function earlyValue<T>(answer: EarlyAnswer): T {
  if (typeof answer.data !== "string") return new Uint8Array(answer.data) as T;
  if (!answer.ok) throw new HostError(answer.data);
  return decodeMessage<T>(answer.data);
}

/**
 * The result of a call the index page made early, taken at once when its
 * answer has already arrived and carries a value: the start decides its
 * first screen in the same task as its first render, and a promise settles
 * only after that task (and whatever the page does in between). Undefined
 * otherwise, and the call is left to `invoke`, which waits for it or fails
 * as the call itself would.
 */
export function takeArrivedResult<T>(cmd: string, args: Record<string, unknown> = {}): { value: T } | undefined {
  if (typeof window === "undefined") return undefined;
  const body = callBody(cmd, args);
  const answer = window.__harmonelaEarlyAnswers?.[body];
  if (!answer?.ok) return undefined;
  let value: T;
  try {
    value = earlyValue<T>(answer);
  } catch {
    return undefined;
  }
  takeEarlyAnswer(body);
  return { value };
}

export async function invoke<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  const body = callBody(cmd, args, options.channel?.id ?? null, options.textOnly === true);
  const early = takeEarlyAnswer(body);
  if (early) {
    let answer: EarlyAnswer;
    try {
      answer = await early;
    } catch (err) {
      throw new HostError(`host unreachable: ${String(err)}`);
    }
    return earlyValue<T>(answer);
  }
  let response: Response;
  try {
    response = await fetch(IPC_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
  } catch (err) {
    throw new HostError(`host unreachable: ${String(err)}`);
  }
  if (!response.ok) throw new HostError(await response.text());
  const type = response.headers.get("Content-Type") ?? "";
  if (type.startsWith(OCTET_STREAM)) {
    return new Uint8Array(await response.arrayBuffer()) as T;
  }
  return decodeMessage<T>(await response.text());
}

export type UnlistenFn = () => Promise<void>;

/** Calls the handler with the payload of every event of that name. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const id = await invoke<number>("event.listen", { event, target: "any" });
  listeners.set(id, handler as (payload: unknown) => void);
  return async () => {
    listeners.delete(id);
    await invoke("event.unlisten", { event, id }).catch(() => {});
  };
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke<void>("event.emit", { event, payload });
}
