// jsdom has no PointerEvent: without one, Testing Library fires pointer
// events as plain events and drops their coordinates and button. This gives
// them the mouse event's fields, which is all the screens read.
export function installPointerEvents(): void {
  if (typeof window.PointerEvent === "function") return;
  class PointerEventForTests extends MouseEvent {
    readonly pointerId: number;
    readonly pointerType: string;
    readonly isPrimary: boolean;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
      this.pointerType = init.pointerType ?? "mouse";
      this.isPrimary = init.isPrimary ?? true;
    }
  }
  window.PointerEvent = PointerEventForTests as unknown as typeof PointerEvent;
}
