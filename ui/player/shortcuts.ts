// Which key presses the player may take: not the repeats of a key held
// down, and not what is typed into a text field.

export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

export function isPlayerKey(e: KeyboardEvent): boolean {
  return !e.repeat && !isTypingTarget(e.target);
}
