// Links the add-song dialog's preview (../common/preview) to what sits above
// it: YouTube's stream address of a video, and the main player, which the
// preview never sounds together with.
import { linkPreview } from "../common/preview";
import { getPreviewUrl } from "../media/youtube";
import { pauseAudio } from "./audioEngine";
import { usePlayerStore } from "./playerStore";

export function linkPreviewToPlayer(): void {
  linkPreview({
    getPreviewUrl,
    mainPlaying: () => usePlayerStore.getState().isPlaying,
    pauseMain: () => {
      pauseAudio();
      usePlayerStore.getState().pause();
    },
    // Every start goes through the player store: a click, a media key, the
    // system's controls.
    onMainStart: (listener) =>
      usePlayerStore.subscribe((state, before) => {
        if (state.isPlaying && (!before.isPlaying || state.currentSong !== before.currentSong)) listener();
      }),
  });
}
