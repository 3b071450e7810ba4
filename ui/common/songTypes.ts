import { Headphones, Mic, Music } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import type { SongType } from "../data/remote";

// The four kinds of song, with the label and colour every screen shows them in.

export interface SongTypeLook {
  value: SongType;
  label: string;
  /** Chip colour on song rows; the chip's fill and border are this colour at alpha 0x33 and 0x66. */
  color: string;
  icon: LucideIcon;
  /** The editor's chip when chosen. */
  selected: { text: string; background: string; border: string };
}

export const SONG_TYPES: readonly SongTypeLook[] = [
  {
    value: "normal",
    label: "Normal",
    color: "#9ca3af",
    icon: Music,
    selected: { text: "#9ca3af", background: "rgba(75,85,99,0.25)", border: "rgba(75,85,99,0.5)" },
  },
  {
    value: "playback",
    label: "Playback",
    color: "#60a5fa",
    icon: Headphones,
    selected: { text: "#60a5fa", background: "rgba(37,99,235,0.22)", border: "rgba(37,99,235,0.5)" },
  },
  {
    value: "instrumental",
    label: "Instrumental",
    color: "#a78bfa",
    icon: Music,
    selected: { text: "#a78bfa", background: "rgba(124,58,237,0.22)", border: "rgba(124,58,237,0.5)" },
  },
  {
    value: "vs",
    label: "VS",
    color: "#fb923c",
    icon: Mic,
    selected: { text: "#fb923c", background: "rgba(234,88,12,0.22)", border: "rgba(234,88,12,0.5)" },
  },
];

/** The look of a stored `song_type`; a missing or unknown one counts as "normal". */
export function songTypeOf(value: string | null | undefined): SongTypeLook {
  return SONG_TYPES.find((t) => t.value === value) ?? SONG_TYPES[0]!;
}
