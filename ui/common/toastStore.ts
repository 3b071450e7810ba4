import { create } from "zustand";

// Process-wide toasts. The store outlives the frame; the stack that draws it
// lives only inside the frame, so toasts shown while no frame is mounted are
// still there (until their timer runs out) when it appears.

export type ToastKind = "success" | "error" | "info";

export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  body?: string;
  /** Milliseconds until it goes away by itself; 0 or less keeps it until dismissed. */
  duration: number;
}

export const DEFAULT_TOAST_MS = 4_000;
export const ERROR_TOAST_MS = 6_000;

interface ToastState {
  items: Toast[];
  show: (kind: ToastKind, title: string, body?: string, duration?: number) => string;
  dismiss: (id: string) => void;
}

let counter = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

export const useToastStore = create<ToastState>()((set, get) => ({
  items: [],
  show: (kind, title, body, duration = DEFAULT_TOAST_MS) => {
    counter += 1;
    const id = `t${counter}`;
    const item: Toast = body === undefined ? { id, kind, title, duration } : { id, kind, title, body, duration };
    set({ items: [...get().items, item] });
    if (duration > 0) {
      timers.set(
        id,
        setTimeout(() => get().dismiss(id), duration),
      );
    }
    return id;
  },
  dismiss: (id) => {
    const timer = timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.delete(id);
    }
    const items = get().items;
    if (items.some((t) => t.id === id)) set({ items: items.filter((t) => t.id !== id) });
  },
}));

export function showToast(kind: ToastKind, title: string, body?: string, duration?: number): string {
  return useToastStore.getState().show(kind, title, body, duration);
}

export function dismissToast(id: string): void {
  useToastStore.getState().dismiss(id);
}

export function toastSuccess(title: string, body?: string, duration: number = DEFAULT_TOAST_MS): string {
  return showToast("success", title, body, duration);
}

/** Errors stay longer than other toasts so there is time to read them. */
export function toastError(title: string, body?: string): string {
  return showToast("error", title, body, ERROR_TOAST_MS);
}
