// Places in the frame that belong to parts of the application mounted once:
// the song dialogs (add and edit) opened through the library's store, and the
// update notice in the bottom right corner.
import { EditSong } from "../library";
import { AddSongDialog } from "../media/AddSongDialog";
import { UpdateNotice } from "../updates/UpdateNotice";

export function GlobalDialogs() {
  return (
    <>
      <AddSongDialog />
      <EditSong />
    </>
  );
}

/** One notice for the whole signed-in session (the frame lives that long). */
export function UpdateNotices() {
  return <UpdateNotice />;
}
