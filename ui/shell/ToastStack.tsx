import { useRef, type RefObject } from "react";
import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import { useFocusFallback } from "../common/focus";
import type { Toast, ToastKind } from "../common/toastStore";
import { useToastStore } from "../common/toastStore";

const ICONS: Record<ToastKind, { Icon: typeof Info; color: string }> = {
  success: { Icon: CircleCheck, color: "#22c55e" },
  error: { Icon: CircleAlert, color: "#ef4444" },
  info: { Icon: Info, color: "#3b82f6" },
};

const closeOf = (el: Element | null) => el?.querySelector<HTMLElement>(".toast-close") ?? null;

/**
 * One toast. Dismissed or timed out while focus is in it, focus goes to the
 * next toast's close button, else the one before, else back to where it was
 * before it came into the stack.
 */
function ToastItem({ toast, cameFrom }: { toast: Toast; cameFrom: RefObject<Element | null> }) {
  const ref = useRef<HTMLDivElement>(null);
  const dismiss = useToastStore((s) => s.dismiss);
  useFocusFallback(ref, () => {
    const el = ref.current;
    const neighbour = closeOf(el?.nextElementSibling ?? null) ?? closeOf(el?.previousElementSibling ?? null);
    if (neighbour) return neighbour;
    const back = cameFrom.current;
    return back instanceof HTMLElement && back.isConnected ? back : null;
  });
  const { Icon, color } = ICONS[toast.kind];
  return (
    <div ref={ref} className="toast" role="status" aria-live="polite" data-kind={toast.kind}>
      <Icon size={18} color={color} aria-hidden="true" className="toast-icon" />
      <div className="toast-text">
        <div className="toast-title">{toast.title}</div>
        {toast.body !== undefined && <div className="toast-body">{toast.body}</div>}
      </div>
      <button type="button" className="toast-close" aria-label="Fechar" onClick={() => dismiss(toast.id)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ToastStack() {
  const items = useToastStore((s) => s.items);
  // Where focus was before Tab brought it into the stack.
  const cameFrom = useRef<Element | null>(null);
  if (items.length === 0) return null;
  return (
    <div
      className="toast-stack"
      onFocus={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget)) cameFrom.current = e.relatedTarget;
      }}
    >
      {items.map((toast) => (
        <ToastItem key={toast.id} toast={toast} cameFrom={cameFrom} />
      ))}
    </div>
  );
}
