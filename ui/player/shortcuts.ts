// Which key presses the player may take: not the repeats of a key held
// down, not what is typed into a text field, and not a key that the focused
// control answers itself (Space presses a focused button once, by the
// button's own activation; arrows move within a focused menu or scroll bar).

export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

export function isPlayerKey(e: KeyboardEvent): boolean {
  return !e.repeat && !isTypingTarget(e.target);
}

const PRESSABLE = "button, a[href], select, summary, [role=button], [role=menuitem], [role=tab], [role=checkbox], [role=switch], [role=option]";
const ARROW_OWNERS = "select, [role=menu], [role=menuitem], [role=tablist], [role=tab], [role=listbox], [role=option], [role=slider], [role=scrollbar]";

/** Whether the element with focus does something with this key on its own. */
export function focusedControlOwns(e: KeyboardEvent): boolean {
  if (!(e.target instanceof Element)) return false;
  if (e.key === " " || e.key === "Enter") return e.target.closest(PRESSABLE) !== null;
  if (e.key.startsWith("Arrow")) return e.target.closest(ARROW_OWNERS) !== null;
  return false;
}
