import { useLayoutEffect, useRef } from "react";
import { ChevronRight } from "lucide-react";
import { useFocusFallback } from "../common/focus";
import { formatClock, formatTimeRange } from "../services/schedule";
import { markStart } from "./ready";
import type { NextService } from "./sidebarData";

export interface NextServiceCardProps {
  next: NextService;
  onOpen: (id: string) => void;
  /** Where focus goes if the card leaves the side bar while it has focus. */
  focusWhenGone?: () => HTMLElement | null;
}

export function NextServiceCard({ next, onOpen, focusWhenGone }: NextServiceCardProps) {
  const ref = useRef<HTMLButtonElement>(null);
  useFocusFallback(ref, () => focusWhenGone?.());
  const { playlist } = next;
  const live = next.state === "live";
  // On the timeline for the Sunday benchmark: when today's card first shows.
  useLayoutEffect(() => markStart("next service"), []);
  return (
    <button
      ref={ref}
      type="button"
      className={`next-service ${live ? "live" : "soon"}`}
      onClick={() => onOpen(playlist.id)}
    >
      <span className="next-service-text">
        <span className="next-service-label">
          <span className={live ? "live-dot" : "soon-dot animate-badge-flicker"} aria-hidden="true" />
          {live ? "Ao vivo" : "Em breve"}
        </span>
        <span className="next-service-name">{playlist.name}</span>
        {next.state === "live" ? (
          <span className="next-service-time">{formatTimeRange(playlist.scheduled_at, playlist.scheduled_end)}</span>
        ) : (
          <span className="next-service-time">
            <span className="next-service-minutes">{next.minutesLeft}</span> min · {"às " + formatClock(playlist.scheduled_at)}
          </span>
        )}
      </span>
      <ChevronRight size={14} aria-hidden="true" className="next-service-chevron" />
    </button>
  );
}
