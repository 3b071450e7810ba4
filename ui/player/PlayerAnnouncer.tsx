import { usePlayerStore } from "./playerStore";

/** What a screen reader is told when the song or its play/pause state changes. */
export function announcement(song: { title: string; artist: string | null } | null, playing: boolean): string {
  if (!song) return "";
  const who = song.artist ? `${song.title}, ${song.artist}` : song.title;
  return `${playing ? "Tocando" : "Pausado"}: ${who}`;
}

/**
 * A polite live region, present whether or not a song is current, so that
 * the first song is announced too. The position's ticks change nothing here.
 */
export function PlayerAnnouncer() {
  const song = usePlayerStore((s) => s.currentSong);
  const playing = usePlayerStore((s) => s.isPlaying);
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-testid="player-announcer">
      {announcement(song, playing)}
    </div>
  );
}
