import { SwitchControl } from "../common/SwitchControl";
import { EVEN_LOUDNESS_LABEL, setEvenLoudness, useEvenLoudness } from "./evenLoudness";

/** The switch "Volume igual entre as músicas" of this computer. */
export function EvenLoudnessSwitch() {
  const enabled = useEvenLoudness((s) => s.enabled);
  return <SwitchControl className="even-loudness-switch" label={EVEN_LOUDNESS_LABEL} checked={enabled} onChange={setEvenLoudness} />;
}
