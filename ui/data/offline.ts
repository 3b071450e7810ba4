// The guard every screen puts in front of a change to shared data, and the
// busy state of the button that sends it. The online flag is the operating
// system's network state: it disables controls ahead of time, it does not
// promise that the backend answers (a call can still fail and is mapped like
// any other failure).
import { useCallback, useRef, useState } from "react";
import { isOnline, useOnline } from "./online";

/** The plain tooltip of a control disabled while offline. */
export const OFFLINE_TOOLTIP = "Sem conexão";

export const OFFLINE_MESSAGES = {
  save: "Sem conexão. Conecte-se à internet pra salvar.",
  delete: "Sem conexão. Conecte-se à internet pra excluir.",
  create: "Sem conexão. Conecte-se à internet pra criar.",
  addToService: "Sem conexão. Conecte-se à internet pra adicionar músicas ao culto.",
} as const;

export type OfflineAction = keyof typeof OFFLINE_MESSAGES;

export const BUSY_LABELS = {
  save: "Salvando…",
  create: "Criando…",
  delete: "Excluindo…",
  wait: "Aguarde…",
} as const;

export type BusyKind = keyof typeof BUSY_LABELS;

/**
 * For a handler that can still be reached while offline: the message to
 * show instead of sending, or null when online.
 */
export function offlineMessage(action: OfflineAction, online: boolean = isOnline()): string | null {
  return online ? null : OFFLINE_MESSAGES[action];
}

export interface RemoteControlProps {
  disabled: boolean;
  title: string | undefined;
}

/** Props of a control that changes shared data: disabled offline, with the tooltip. */
export function remoteControlProps(online: boolean, busy = false, otherwiseDisabled = false): RemoteControlProps {
  return { disabled: !online || busy || otherwiseDisabled, title: online ? undefined : OFFLINE_TOOLTIP };
}

/** `remoteControlProps` over the live online flag. */
export function useRemoteControl(busy = false, otherwiseDisabled = false): RemoteControlProps {
  return remoteControlProps(useOnline(), busy, otherwiseDisabled);
}

/** The label of a confirming button: its own text, or the busy label while its request runs. */
export function busyLabel(busy: boolean, idle: string, kind: BusyKind): string {
  return busy ? BUSY_LABELS[kind] : idle;
}

export interface Busy {
  busy: boolean;
  /**
   * Runs the task with the busy flag on and clears it when the task settles.
   * A second call while one runs is ignored (resolves to undefined), so a
   * double press never sends the same change twice.
   */
  run: <T>(task: () => Promise<T>) => Promise<T | undefined>;
  /** Sets the flag by hand, for flows that keep it across several steps. */
  set: (busy: boolean) => void;
}

export function useBusy(): Busy {
  const [busy, setBusy] = useState(false);
  // The ref answers at once; the state lags one render behind a fast second press.
  const running = useRef(false);
  const set = useCallback((value: boolean) => {
    running.current = value;
    setBusy(value);
  }, []);
  const run = useCallback(
    async <T,>(task: () => Promise<T>): Promise<T | undefined> => {
      if (running.current) return undefined;
      set(true);
      try {
        return await task();
      } finally {
        set(false);
      }
    },
    [set],
  );
  return { busy, run, set };
}
