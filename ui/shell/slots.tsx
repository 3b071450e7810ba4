// Places in the frame that belong to parts of the application still to come.
// Each renders nothing until its owner replaces it: the song dialogs (add and
// edit) opened through the library's store, and the update notices in the
// bottom right corner.

export function GlobalDialogs() {
  return null;
}

export function UpdateNotices() {
  return null;
}
