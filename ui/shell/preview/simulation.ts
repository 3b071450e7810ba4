// The download-badge preview's make-believe downloads: no process, no file,
// only the states a real queue would walk the rows through.

export type SampleState =
  | { kind: "not_downloaded" }
  | { kind: "queued" }
  | { kind: "downloading"; progress: number }
  | { kind: "completed" }
  | { kind: "downloaded" };

export interface SampleRow {
  id: string;
  title: string;
  artist: string;
  state: SampleState;
}

export interface PreviewState {
  running: boolean;
  rows: SampleRow[];
}

export const TICK_MS = 300;
export const TICK_STEP = 0.04;
export const COMPLETED_MS = 800;

const SAMPLES: ReadonlyArray<Omit<SampleRow, "state">> = [
  { id: "s1", title: "Grande é o Senhor", artist: "Ministério Vida Nova" },
  { id: "s2", title: "Rendido Estou", artist: "Coral Boas Novas" },
  { id: "s3", title: "Te Louvarei", artist: "Banda Manancial" },
  { id: "s4", title: "Santo Espírito", artist: "Louvor Aliança" },
  { id: "s5", title: "Aos Pés da Cruz", artist: "Grupo Shalom" },
  { id: "s6", title: "Alvo Mais que a Neve", artist: "Coral da Igreja" },
];

const START: ReadonlyArray<SampleState> = [
  { kind: "not_downloaded" },
  { kind: "queued" },
  { kind: "downloading", progress: 0.42 },
  { kind: "downloading", progress: 0.78 },
  { kind: "downloaded" },
  { kind: "not_downloaded" },
];

export function initialPreview(): PreviewState {
  return { running: false, rows: SAMPLES.map((s, i) => ({ ...s, state: START[i]! })) };
}

export type PreviewAction =
  | { type: "download"; id: string }
  | { type: "cancel"; id: string }
  | { type: "simulate" }
  | { type: "tick" }
  | { type: "settle"; id: string }
  | { type: "reset" };

function withState(rows: SampleRow[], id: string, state: SampleState): SampleRow[] {
  return rows.map((r) => (r.id === id ? { ...r, state } : r));
}

// While the simulation runs, a free slot (nothing downloading or just
// completed) goes to the first queued row.
function promote(state: PreviewState): PreviewState {
  if (!state.running) return state;
  const busy = state.rows.some((r) => r.state.kind === "downloading" || r.state.kind === "completed");
  if (busy) return state;
  const first = state.rows.find((r) => r.state.kind === "queued");
  if (!first) return state;
  return { ...state, rows: withState(state.rows, first.id, { kind: "downloading", progress: 0 }) };
}

function step(state: PreviewState, action: PreviewAction): PreviewState {
  switch (action.type) {
    case "download": {
      const row = state.rows.find((r) => r.id === action.id);
      if (!row || row.state.kind !== "not_downloaded") return state;
      const downloading = state.rows.some((r) => r.state.kind === "downloading");
      const next: SampleState = downloading ? { kind: "queued" } : { kind: "downloading", progress: 0 };
      return { ...state, rows: withState(state.rows, action.id, next) };
    }
    case "cancel": {
      const row = state.rows.find((r) => r.id === action.id);
      if (!row || (row.state.kind !== "queued" && row.state.kind !== "downloading")) return state;
      return { ...state, rows: withState(state.rows, action.id, { kind: "not_downloaded" }) };
    }
    case "simulate":
      return { ...state, running: true };
    case "tick": {
      if (!state.running) return state;
      const rows = state.rows.map((r): SampleRow => {
        if (r.state.kind !== "downloading") return r;
        // Rounded so that 25 steps of 0.04 land on 1 exactly.
        const progress = Math.round((r.state.progress + TICK_STEP) * 1e6) / 1e6;
        return { ...r, state: progress >= 1 ? { kind: "completed" } : { kind: "downloading", progress } };
      });
      return { ...state, rows };
    }
    case "settle": {
      const row = state.rows.find((r) => r.id === action.id);
      if (!row || row.state.kind !== "completed") return state;
      return { ...state, rows: withState(state.rows, action.id, { kind: "downloaded" }) };
    }
    case "reset":
      return initialPreview();
  }
}

export function previewReducer(state: PreviewState, action: PreviewAction): PreviewState {
  return promote(step(state, action));
}
