// The frame's content area, which the side bar hands focus to: after
// choosing a screen there, the next Tab goes into that screen.

export const MAIN_ID = "conteudo";

export function focusContent(): void {
  document.getElementById(MAIN_ID)?.focus({ preventScroll: true });
}
