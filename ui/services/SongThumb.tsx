import { Music } from "lucide-react";

/** A song's square thumbnail, or a music note when it has none. */
export function SongThumb({ url, size }: { url: string | null; size: number }) {
  return (
    <span className="song-thumb" style={{ width: size, height: size }} aria-hidden="true">
      {url ? <img src={url} alt="" /> : <Music size={16} />}
    </span>
  );
}
