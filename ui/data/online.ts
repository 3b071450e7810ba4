import { create } from "zustand";

// The operating system's network state as the web view reports it. It says
// nothing about whether the backend answers; screens use it to disable
// remote actions ahead of time rather than to predict success.

interface OnlineState {
  online: boolean;
}

function currentOnline(): boolean {
  return typeof navigator === "undefined" ? true : navigator.onLine;
}

export const useOnlineStore = create<OnlineState>()(() => ({ online: currentOnline() }));

if (typeof window !== "undefined") {
  window.addEventListener("online", () => useOnlineStore.setState({ online: true }));
  window.addEventListener("offline", () => useOnlineStore.setState({ online: false }));
}

/** The online flag, re-rendering the component when it changes. */
export function useOnline(): boolean {
  return useOnlineStore((s) => s.online);
}

/** The online flag now, for handlers outside rendering. */
export function isOnline(): boolean {
  return useOnlineStore.getState().online;
}
