import { useEffect, useId, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { layerProps } from "./customScroll";
import { focusables, useFocusTrap } from "./focus";

/** Panel widths of the dialogs that use the plain frame. */
export const DIALOG_WIDTHS = {
  serviceForm: "28rem",
  newSection: "28rem",
  addSong: "32rem",
  mergeConfirm: "24rem",
} as const;

/** Width of the song dialogs' panel. */
export const SONG_DIALOG_WIDTH = "420px";
/** Length of the song dialogs' closing animation. */
export const SONG_DIALOG_EXIT_MS = 180;

export interface DialogFrameProps {
  title: ReactNode;
  /** The dialog's close action: a press on the overlay and the "x" call it. */
  onClose: () => void;
  /** Panel width (CSS length); ignored by the song variant. */
  width?: string;
  children?: ReactNode;
  /** Extra class on the panel. */
  className?: string;
  panelStyle?: CSSProperties;
  /** The "x" is disabled (a request the dialog must not leave is running). */
  closeDisabled?: boolean;
}

interface FrameViewProps extends DialogFrameProps {
  song: boolean;
  closing: boolean;
}

function FrameView({ title, onClose, width, children, className, panelStyle, song, closing, closeDisabled }: FrameViewProps) {
  const titleId = useId();
  const overlayRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  // Focus starts on the first control of the content (the close button when
  // there is none) unless a control took it itself; Tab wraps inside the
  // overlay, which also holds the thumbs of the dialog's lists.
  useFocusTrap(overlayRef, {
    active: !closing,
    initial: () => {
      const panel = panelRef.current;
      if (!panel) return null;
      const items = focusables(panel);
      return items.find((el) => !el.closest(".dialog-header")) ?? items[0] ?? panel;
    },
  });
  return createPortal(
    <div
      ref={overlayRef}
      className={`dialog-overlay${song ? " song" : ""}${closing ? " closing" : ""}`}
      data-testid="dialog-overlay"
      {...layerProps("dialog")}
      // A press that starts inside the panel and ends outside it is not a
      // press on the overlay, hence mousedown rather than click.
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className={`dialog-panel${className ? ` ${className}` : ""}`}
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={titleId}
        style={{ width: song ? SONG_DIALOG_WIDTH : width, ...panelStyle }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <div className="dialog-header">
          <h2 className="dialog-title" id={titleId}>
            {title}
          </h2>
          <button type="button" className="dialog-close" aria-label="Fechar" disabled={closeDisabled} onClick={onClose}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}

/**
 * The frame of the ordinary dialogs (service form, new section, add song to
 * a section, merge confirmation): mounted while the dialog is open.
 */
export function DialogFrame(props: DialogFrameProps) {
  return <FrameView {...props} song={false} closing={false} />;
}

export interface SongDialogFrameProps extends Omit<DialogFrameProps, "width"> {
  /** Whether the dialog is open; on false it plays its exit before leaving. */
  open: boolean;
}

/**
 * The frame of the song dialogs (add song, edit song): a blurred overlay and
 * a 420 px panel that also animates on the way out, so it stays mounted for
 * the exit animation after `open` turns false.
 */
export function SongDialogFrame({ open, ...rest }: SongDialogFrameProps) {
  const [present, setPresent] = useState(open);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    clearTimeout(timer.current);
    if (open) {
      setPresent(true);
    } else {
      timer.current = setTimeout(() => setPresent(false), SONG_DIALOG_EXIT_MS);
    }
    return () => clearTimeout(timer.current);
  }, [open]);

  if (!open && !present) return null;
  return <FrameView {...rest} song closing={!open} />;
}
