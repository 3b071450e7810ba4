// Places in the frame that belong to parts of the application mounted once:
// the song dialogs (add and edit) opened through the library's store, and the
// update notices in the bottom right corner.
import { EditSong } from "../library";
import { AddSongDialog } from "../media/AddSongDialog";

export function GlobalDialogs() {
  return (
    <>
      <AddSongDialog />
      <EditSong />
    </>
  );
}

export function UpdateNotices() {
  return null;
}
