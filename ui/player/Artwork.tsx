import { useState } from "react";
import { Music } from "lucide-react";

/**
 * A picture of the song, or a note where it has none or it cannot be loaded
 * (thumbnails come from the network, which may be out of reach).
 */
export function Artwork({ url, className }: { url: string | null; className: string }) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  if (url && url !== failedUrl) {
    return <img className={className} src={url} alt="" draggable={false} onError={() => setFailedUrl(url)} />;
  }
  return (
    <div className={`${className} artwork-placeholder`}>
      <Music aria-hidden="true" />
    </div>
  );
}
