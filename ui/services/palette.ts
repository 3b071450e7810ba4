// Colour palettes for ministries and services. Both use the same six
// gradients; only the order differs, so a ministry and a service that happen
// to share an index do not look alike in lists that show both.

export interface PaletteEntry {
  /** Colour name, for tests and debugging only. */
  name: "blue" | "green" | "violet" | "orange" | "pink" | "cyan";
  /** Dark stop of the 135° gradient. */
  from: string;
  /** Bright stop of the gradient; also the border of a chosen swatch. */
  to: string;
  /** Tint of the icon drawn on the gradient. */
  icon: string;
  /** Ready-made CSS background. */
  gradient: string;
}

function entry(name: PaletteEntry["name"], from: string, to: string, icon: string): PaletteEntry {
  return Object.freeze({ name, from, to, icon, gradient: `linear-gradient(135deg, ${from}, ${to})` });
}

const BLUE = entry("blue", "#1e3a8a", "#2563eb", "#93c5fd");
const GREEN = entry("green", "#14532d", "#16a34a", "#86efac");
const VIOLET = entry("violet", "#4c1d95", "#7c3aed", "#c4b5fd");
const ORANGE = entry("orange", "#7c2d12", "#ea580c", "#fed7aa");
const PINK = entry("pink", "#831843", "#db2777", "#fbcfe8");
const CYAN = entry("cyan", "#164e63", "#0891b2", "#a5f3fc");

/** Ministry colours, indexed by a ministry's `color_index`. */
export const GROUP_PALETTE: readonly PaletteEntry[] = Object.freeze([BLUE, GREEN, VIOLET, ORANGE, PINK, CYAN]);

/** Service colours, chosen from the service id. */
export const SERVICE_PALETTE: readonly PaletteEntry[] = Object.freeze([BLUE, VIOLET, CYAN, GREEN, ORANGE, PINK]);

/**
 * The ministry colour for a stored `color_index`. Indexes wrap around the
 * palette; anything that does not land on an entry (negative, fractional,
 * missing) falls back to the first colour rather than failing to draw.
 */
export function ministryColor(colorIndex: number | null | undefined): PaletteEntry {
  if (typeof colorIndex !== "number" || !Number.isInteger(colorIndex)) return BLUE;
  return GROUP_PALETTE[colorIndex % GROUP_PALETTE.length] ?? BLUE;
}

/**
 * The service colour for a service id: the sum of the id's character codes
 * picks the entry, so the colour never changes when the service is renamed
 * or moved to another time.
 */
export function serviceColor(id: string): PaletteEntry {
  let sum = 0;
  for (let i = 0; i < id.length; i++) sum += id.charCodeAt(i);
  return SERVICE_PALETTE[sum % SERVICE_PALETTE.length] ?? BLUE;
}
