// Hooks for the end-to-end tests and the loudness benchmark, loaded only by
// the test build: the gain the player applies to the song playing, the
// common-level switch, and what the gain stage sends out. The test machines
// have no sound card, so the stage's output is listened to inside the page:
// an analyser for its level now, and a recording of it (MediaRecorder on a
// MediaStreamAudioDestinationNode, or raw samples when the web view has no
// recorder) for the benchmark to measure with ffmpeg.
import { setEvenLoudness, useEvenLoudness } from "./evenLoudness";
import { appliedGain, tapStage } from "./gainStage";
import { changeVolume, loadedSongGainDb, playNext } from "./operations";

type Hooks = Record<string, unknown>;

declare global {
  interface Window {
    __harmonelaTest?: Hooks;
  }
}

let analyser: AnalyserNode | null = null;
let context: AudioContext | null = null;
let output: AudioNode | null = null;

tapStage((ctx, out) => {
  context = ctx;
  output = out;
  analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  out.connect(analyser);
});

/** The stage's output level over the last ~46 ms, dBFS (RMS); -Infinity for silence or no stage. */
function stageLevel(): number {
  if (!analyser) return -Infinity;
  const samples = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(samples);
  let sum = 0;
  for (const s of samples) sum += s * s;
  const rms = Math.sqrt(sum / samples.length);
  return rms > 0 ? 20 * Math.log10(rms) : -Infinity;
}

// -- recording the stage ----------------------------------------------------------

interface Recording {
  stop(): Promise<{ mime: string; base64: string }>;
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function recordWithRecorder(ctx: AudioContext, out: AudioNode): Recording {
  const sink = ctx.createMediaStreamDestination();
  out.connect(sink);
  const recorder = new MediaRecorder(sink.stream);
  const chunks: Blob[] = [];
  recorder.ondataavailable = (e) => chunks.push(e.data);
  recorder.start(1000);
  return {
    stop: () =>
      new Promise((resolve) => {
        recorder.onstop = async () => {
          out.disconnect(sink);
          const blob = new Blob(chunks, { type: recorder.mimeType });
          resolve({ mime: recorder.mimeType, base64: toBase64(new Uint8Array(await blob.arrayBuffer())) });
        };
        recorder.stop();
      }),
  };
}

// 32-bit float WAV of the stage's samples, when the web view records nothing.
function recordSamples(ctx: AudioContext, out: AudioNode): Recording {
  const frames: Float32Array[][] = [];
  const node = ctx.createScriptProcessor(4096, 2, 2);
  node.onaudioprocess = (e) => {
    const input = e.inputBuffer;
    frames.push([new Float32Array(input.getChannelData(0)), new Float32Array(input.getChannelData(input.numberOfChannels > 1 ? 1 : 0))]);
  };
  out.connect(node);
  // A processor runs only while its output is pulled.
  const mute = ctx.createGain();
  mute.gain.value = 0;
  node.connect(mute);
  mute.connect(ctx.destination);
  return {
    stop: async () => {
      out.disconnect(node);
      node.disconnect();
      mute.disconnect();
      const length = frames.reduce((n, f) => n + f[0]!.length, 0);
      const data = new DataView(new ArrayBuffer(44 + length * 8));
      const text = (at: number, s: string) => [...s].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
      text(0, "RIFF");
      data.setUint32(4, 36 + length * 8, true);
      text(8, "WAVEfmt ");
      data.setUint32(16, 16, true);
      data.setUint16(20, 3, true); // IEEE float
      data.setUint16(22, 2, true);
      data.setUint32(24, ctx.sampleRate, true);
      data.setUint32(28, ctx.sampleRate * 8, true);
      data.setUint16(32, 8, true);
      data.setUint16(34, 32, true);
      text(36, "data");
      data.setUint32(40, length * 8, true);
      let at = 44;
      for (const [left, right] of frames) {
        for (let i = 0; i < left!.length; i++) {
          data.setFloat32(at, left![i]!, true);
          data.setFloat32(at + 4, right![i]!, true);
          at += 8;
        }
      }
      return { mime: "audio/wav", base64: toBase64(new Uint8Array(data.buffer)) };
    },
  };
}

let recording: Recording | null = null;

const hooks: Hooks = (window.__harmonelaTest ??= {});

Object.assign(hooks, {
  /** The gain of the song playing: dB as chosen, and the factor the stage applies. */
  playerGain: () => ({ db: loadedSongGainDb(), applied: appliedGain(), stage: context?.state ?? null }),
  stageLevel,
  /** The volume slider, as the member moves it. */
  changeVolume,
  /** The next song of the queue, as the media key plays it. */
  playNext,
  setEvenLoudness,
  evenLoudness: () => useEvenLoudness.getState().enabled,
  /** Starts recording the stage's output; `samples` forces the raw-sample form. */
  startStageRecording(samples = false): string {
    if (!context || !output) throw new Error("no gain stage yet");
    const useRecorder = !samples && typeof MediaRecorder !== "undefined";
    recording = useRecorder ? recordWithRecorder(context, output) : recordSamples(context, output);
    return useRecorder ? "recorder" : "samples";
  },
  async stopStageRecording(): Promise<{ mime: string; base64: string }> {
    const r = recording;
    recording = null;
    if (!r) throw new Error("not recording");
    return r.stop();
  },
});
