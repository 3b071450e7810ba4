import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import type { ToastKind } from "../common/toastStore";
import { useToastStore } from "../common/toastStore";

const ICONS: Record<ToastKind, { Icon: typeof Info; color: string }> = {
  success: { Icon: CircleCheck, color: "#22c55e" },
  error: { Icon: CircleAlert, color: "#ef4444" },
  info: { Icon: Info, color: "#3b82f6" },
};

export function ToastStack() {
  const items = useToastStore((s) => s.items);
  const dismiss = useToastStore((s) => s.dismiss);
  if (items.length === 0) return null;
  return (
    <div className="toast-stack">
      {items.map((toast) => {
        const { Icon, color } = ICONS[toast.kind];
        return (
          <div key={toast.id} className="toast" role="status" aria-live="polite" data-kind={toast.kind}>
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
      })}
    </div>
  );
}
