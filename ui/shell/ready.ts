// The index page removes its splash on the first "harmonela-ready"; later
// dispatches do nothing, so every place that knows the boot has settled may
// announce it.
export const READY_EVENT = "harmonela-ready";

export function announceReady(): void {
  window.dispatchEvent(new Event(READY_EVENT));
}
