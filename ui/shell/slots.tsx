// Places in the frame that belong to parts of the application mounted once:
// the song dialogs (add and edit) opened through the library's store, and the
// update notice in the bottom right corner.
//
// None of them shows at the start, so their code (with the add-song flow's
// search, preview and download) is a chunk of its own: the script every
// start fetches and parses is smaller. The frame's first render asks for it;
// it arrives long before anyone can open a dialog.
import { Suspense, lazy } from "react";

// The dialog's preview yields to the main player: linked as the dialog's code arrives.
const AddSongDialog = lazy(() =>
  Promise.all([import("../media/AddSongDialog"), import("../player/previewLink")]).then(([m, link]) => {
    link.linkPreviewToPlayer();
    return { default: m.AddSongDialog };
  }),
);
const EditSong = lazy(() => import("../library/EditSong").then((m) => ({ default: m.EditSong })));
const UpdateNotice = lazy(() => import("../updates/UpdateNotice").then((m) => ({ default: m.UpdateNotice })));

export function GlobalDialogs() {
  return (
    <Suspense fallback={null}>
      <AddSongDialog />
      <EditSong />
    </Suspense>
  );
}

/** One notice for the whole signed-in session (the frame lives that long). */
export function UpdateNotices() {
  return (
    <Suspense fallback={null}>
      <UpdateNotice />
    </Suspense>
  );
}
