// Overlay scroll bars for every element with the class "styled-scroll". The
// system bar is hidden by CSS; each element gets a thumb of its own, appended
// with fixed placement so that it floats over the content and is never
// clipped or scrolled away by the element itself. The thumb goes into the
// layer that holds its element (the closest element marked with LAYER_ATTR,
// else the page body), so a list inside a dialog has its thumb above the
// dialog and a list behind a dialog has its thumb under it.

export const SCROLL_CLASS = "styled-scroll";
export const THUMB_CLASS = "custom-scroll-thumb";
export const THUMB_LABEL = "Barra de rolagem vertical";
/**
 * Marks an element that forms a layer of its own (a dialog's overlay). It
 * must cover the whole window: a thumb inside it is placed in window
 * coordinates.
 */
export const LAYER_ATTR = "data-layer";

/** The props that make an element a layer, to spread onto it: `{...layerProps("dialog")}`. */
export function layerProps(name: string): Record<string, string> {
  return { [LAYER_ATTR]: name };
}

/** How long a thumb stays after the last scroll, focus or key. */
export const THUMB_HIDE_DELAY_MS = 1500;
/** Delay plus length of the fade-out transition (0.6 s + 0.9 s). */
export const THUMB_FADE_MS = 1500;
export const THUMB_MIN_HEIGHT = 24;
/** Distance of the thumb's left edge from the element's right edge. */
export const THUMB_INSET = 6;
export const ARROW_STEP = 40;
export const PAGE_SHARE = 0.9;

export interface ThumbLayout {
  hidden: boolean;
  height: number;
  top: number;
  left: number;
  /** Position reported to assistive technology, 0–100. */
  value: number;
}

export interface ScrollMetrics {
  /** The element's box in window coordinates. */
  top: number;
  right: number;
  /** Visible height and content height of the scrolling element. */
  visible: number;
  content: number;
  scrollTop: number;
}

export function thumbLayout(m: ScrollMetrics): ThumbLayout {
  const ratio = m.content > 0 ? m.visible / m.content : 1;
  if (m.content === 0 || ratio >= 1) return { hidden: true, height: 0, top: m.top, left: m.right - THUMB_INSET, value: 0 };
  const height = Math.max(THUMB_MIN_HEIGHT, m.visible * ratio);
  const range = m.content - m.visible;
  const pos = Math.min(1, Math.max(0, m.scrollTop / range));
  return {
    hidden: false,
    height,
    top: m.top + pos * (m.visible - height),
    left: m.right - THUMB_INSET,
    value: Math.round(pos * 100),
  };
}

function metricsOf(el: HTMLElement): ScrollMetrics {
  const rect = el.getBoundingClientRect();
  return { top: rect.top, right: rect.right, visible: el.clientHeight, content: el.scrollHeight, scrollTop: el.scrollTop };
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

/**
 * Gives one element its thumb and watchers. Returns the teardown, which
 * removes the thumb and every listener, observer and timer.
 */
export function attachCustomScroll(el: HTMLElement): () => void {
  const doc = el.ownerDocument;
  const win = doc.defaultView ?? window;
  const thumb = doc.createElement("div");
  thumb.className = THUMB_CLASS;
  thumb.setAttribute("role", "scrollbar");
  thumb.setAttribute("aria-orientation", "vertical");
  thumb.setAttribute("aria-valuemin", "0");
  thumb.setAttribute("aria-valuemax", "100");
  thumb.setAttribute("aria-valuenow", "0");
  thumb.setAttribute("aria-label", THUMB_LABEL);
  if (el.id) thumb.setAttribute("aria-controls", el.id);
  thumb.tabIndex = 0;
  (el.closest<HTMLElement>(`[${LAYER_ATTR}]`) ?? doc.body).appendChild(thumb);

  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  let fadeTimer: ReturnType<typeof setTimeout> | undefined;
  let drag: { startY: number; startScroll: number } | null = null;
  let layout = thumbLayout(metricsOf(el));

  // What the thumb shows now: a value is written only when it changes, so a
  // change inside the element that leaves the thumb as it was touches
  // neither its style nor its attributes.
  const shown = { display: "", height: "", top: "", left: "", value: "0" };
  const put = (key: "display" | "height" | "top" | "left", value: string) => {
    if (shown[key] === value) return;
    shown[key] = value;
    thumb.style[key] = value;
  };
  const update = () => {
    layout = thumbLayout(metricsOf(el));
    put("display", layout.hidden ? "none" : "");
    if (layout.hidden) return;
    put("height", `${layout.height}px`);
    put("top", `${layout.top}px`);
    put("left", `${layout.left}px`);
    const value = String(layout.value);
    if (shown.value !== value) {
      shown.value = value;
      thumb.setAttribute("aria-valuenow", value);
    }
  };
  // A change of the content is measured at the next frame, with the page
  // laid out for it anyway: measuring at once would lay it out in the
  // middle of the change (a keystroke's list), and again after the rest.
  let frame: number | null = null;
  const updateAtNextFrame = () => {
    if (frame !== null) return;
    frame = win.requestAnimationFrame(() => {
      frame = null;
      update();
    });
  };

  const scheduleHide = () => {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      if (drag) return;
      thumb.classList.remove("visible");
      thumb.classList.add("fading");
      fadeTimer = setTimeout(() => thumb.classList.remove("fading"), THUMB_FADE_MS);
    }, THUMB_HIDE_DELAY_MS);
  };

  const show = () => {
    update();
    clearTimeout(fadeTimer);
    thumb.classList.remove("fading");
    thumb.classList.add("visible");
    scheduleHide();
  };

  const scrollTo = (top: number) => {
    el.scrollTop = clamp(top, 0, Math.max(0, el.scrollHeight - el.clientHeight));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const range = Math.max(0, el.scrollHeight - el.clientHeight);
    let target: number;
    switch (e.key) {
      case "ArrowDown":
        target = el.scrollTop + ARROW_STEP;
        break;
      case "ArrowUp":
        target = el.scrollTop - ARROW_STEP;
        break;
      case "PageDown":
        target = el.scrollTop + el.clientHeight * PAGE_SHARE;
        break;
      case "PageUp":
        target = el.scrollTop - el.clientHeight * PAGE_SHARE;
        break;
      case "Home":
        target = 0;
        break;
      case "End":
        target = range;
        break;
      default:
        return;
    }
    e.preventDefault();
    scrollTo(target);
    show();
  };

  const onDragMove = (e: MouseEvent) => {
    if (!drag) return;
    const range = el.scrollHeight - el.clientHeight;
    const track = el.clientHeight - layout.height;
    if (range <= 0 || track <= 0) return;
    scrollTo(drag.startScroll + ((e.clientY - drag.startY) * range) / track);
    update();
  };

  const endDrag = () => {
    if (!drag) return;
    drag = null;
    thumb.classList.remove("dragging");
    doc.body.classList.remove("custom-scroll-dragging");
    win.removeEventListener("mousemove", onDragMove);
    win.removeEventListener("mouseup", endDrag);
    scheduleHide();
  };

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    // The press only grabs the thumb: no focus change, no text selection.
    e.preventDefault();
    e.stopPropagation();
    drag = { startY: e.clientY, startScroll: el.scrollTop };
    clearTimeout(hideTimer);
    clearTimeout(fadeTimer);
    thumb.classList.remove("fading");
    thumb.classList.add("visible", "dragging");
    doc.body.classList.add("custom-scroll-dragging");
    win.addEventListener("mousemove", onDragMove);
    win.addEventListener("mouseup", endDrag);
  };

  el.addEventListener("scroll", show, { passive: true });
  thumb.addEventListener("focus", show);
  thumb.addEventListener("keydown", onKeyDown);
  thumb.addEventListener("mousedown", onMouseDown);
  win.addEventListener("resize", update);
  // Capture sees scrolls of every element, which do not bubble.
  win.addEventListener("scroll", update, { capture: true, passive: true });

  const resizeObserver = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
  resizeObserver?.observe(el);
  const contentObserver = new MutationObserver(updateAtNextFrame);
  contentObserver.observe(el, { childList: true, subtree: true, characterData: true });

  update();

  return () => {
    endDrag();
    clearTimeout(hideTimer);
    clearTimeout(fadeTimer);
    el.removeEventListener("scroll", show);
    win.removeEventListener("resize", update);
    win.removeEventListener("scroll", update, { capture: true });
    resizeObserver?.disconnect();
    contentObserver.disconnect();
    if (frame !== null) win.cancelAnimationFrame(frame);
    thumb.remove();
  };
}

/**
 * Sets up every "styled-scroll" element in the page now and whenever
 * elements are added, and tears an element's thumb down when the element
 * leaves the page. Returns a stop function that removes every thumb.
 */
export function startCustomScrollbars(doc: Document = document): () => void {
  const attached = new Map<HTMLElement, () => void>();

  const scan = () => {
    for (const el of doc.querySelectorAll<HTMLElement>(`.${SCROLL_CLASS}`)) {
      if (!attached.has(el)) attached.set(el, attachCustomScroll(el));
    }
  };
  const sweep = () => {
    for (const [el, teardown] of attached) {
      if (!el.isConnected) {
        teardown();
        attached.delete(el);
      }
    }
  };

  const observer = new MutationObserver((records) => {
    let added = false;
    let removed = false;
    for (const r of records) {
      if (r.addedNodes.length > 0) added = true;
      if (r.removedNodes.length > 0) removed = true;
    }
    if (removed) sweep();
    if (added) scan();
  });
  observer.observe(doc.body, { childList: true, subtree: true });
  scan();

  return () => {
    observer.disconnect();
    for (const teardown of attached.values()) teardown();
    attached.clear();
  };
}
