import { Music } from "lucide-react";

/** A picture of the song, or a note where it has none. */
export function Artwork({ url, className }: { url: string | null; className: string }) {
  return url ? (
    <img className={className} src={url} alt="" draggable={false} />
  ) : (
    <div className={`${className} artwork-placeholder`}>
      <Music aria-hidden="true" />
    </div>
  );
}
