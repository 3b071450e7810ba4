// Addresses of local files for the web view's media elements. The host
// serves them on a loopback address whose base (with a per-run token) it
// injects into the page before the interface starts.

function mediaBase(): string {
  const base = typeof window !== "undefined" ? window.__HARMONELA__?.mediaBase : undefined;
  if (!base) throw new Error("local-media address unavailable");
  return base.endsWith("/") ? base : `${base}/`;
}

function isUnreserved(byte: number): boolean {
  return (
    (byte >= 0x30 && byte <= 0x39) || // 0-9
    (byte >= 0x41 && byte <= 0x5a) || // A-Z
    (byte >= 0x61 && byte <= 0x7a) || // a-z
    byte === 0x2d || byte === 0x2e || byte === 0x5f || byte === 0x7e || // - . _ ~
    byte === 0x2f // "/" keeps the path's shape
  );
}

/** The address at which the web view can load the file at `path` (absolute). */
export function convertFileSrc(path: string): string {
  if (!path.startsWith("/")) throw new Error(`not an absolute path: ${path}`);
  let encoded = "";
  for (const byte of new TextEncoder().encode(path.slice(1))) {
    encoded += isUnreserved(byte) ? String.fromCharCode(byte) : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return mediaBase() + encoded;
}
