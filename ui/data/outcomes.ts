// How the answer of each backend call becomes what the screen does: the
// sentence it shows, the console line it writes and what follows. Kept as
// data so that every screen that makes the same call shows the same words.
import type { Pair, RemoteError, RpcResult } from "./remote";
import { serviceMessage } from "./serviceMessages";

/** Which call, and where the words differ by screen, from where. */
export type CallKey =
  | "update_song"
  | "delete_song"
  | "create_playlist"
  | "update_playlist"
  | "delete_playlist:Playlists"
  | "delete_playlist:PlaylistDetail"
  | "add_song_to_playlist"
  | "remove_song_from_playlist"
  | "rename_playlist_section"
  | "delete_playlist_section"
  | "move_playlist_song"
  | "move_playlist_section"
  | "reorder_playlist_songs"
  | "songs.insert"
  | "song_groups.insert"
  | "groups.insert"
  | "groups.update"
  | "groups.delete"
  | "organizations.select"
  | "join_organization"
  | "organizations.insert"
  | "organization_members.insert:create";

/** Codes a server function puts in `error` when `ok` is false. */
export const RPC_CODES = [
  "forbidden",
  "not_found",
  "invalid_time_range",
  "already_in_section",
  // join_organization: no such code or switched off / past its expiry / a member already /
  // ten wrong codes within the hour (the code was not looked at).
  "invalid_code",
  "expired_code",
  "already_member",
  "too_many_attempts",
] as const;
export type RpcCode = (typeof RPC_CODES)[number];

export type Condition =
  | "ok"
  /** The request failed as a whole (refusal by the REST layer, expired session, transport). */
  | "callError"
  | RpcCode
  /** A result without `ok` true that no row of the table names. */
  | "noOk"
  /** A call that answers with an id (`create_playlist`, `join_organization`) answered ok without it. */
  | "noId"
  /** A table write's error codes that screens tell apart. */
  | "23505"
  | "42501"
  /** A write that should read its row back returned none. */
  | "noRow";

/**
 * - success: the change counts as made; the call's AFTER_SUCCESS steps run.
 * - stay: clear the busy state and stay; nothing else.
 * - resync: refused, but the sync and reload still run (the screen then shows
 *   the backend's unchanged state).
 * - rollback: the song inserted just before is deleted again; then stay.
 */
export type FollowUp = "success" | "stay" | "resync" | "rollback";

export interface Rule {
  message: string | null;
  /** Console line; written with the error (or the unexpected result) after it. */
  log: string | null;
  level?: "error" | "warn";
  /** Write the error's code and message after the line instead of the object. */
  codeAndMessage?: boolean;
  followUp: FollowUp;
}

/** What a call's data is read for. */
type Reads = "envelope" | "nothing" | "row" | "rows";

interface CallRules {
  reads: Reads;
  /** The envelope must carry the `id` of what was made or joined. */
  needsId?: boolean;
  rules: Partial<Record<Condition, Rule>>;
}

const OK: Rule = { message: null, log: null, followUp: "success" };
const stay = (message: string | null, log: string | null = null, extra: Partial<Rule> = {}): Rule => ({
  message,
  log,
  level: "error",
  followUp: "stay",
  ...extra,
});

const CREATE_FAILED = "Não foi possível criar. Tente novamente.";
const SAVE_FAILED = "Não foi possível salvar. Tente novamente.";
const DELETE_SONG_FAILED = "Não foi possível excluir esta música. Tente novamente.";
const NO_EDIT_PERMISSION = "Você não tem permissão para editar este culto.";
const BAD_RANGE = "A hora de término precisa ser depois da hora de início.";
const SONG_SAVE_FAILED = "Não foi possível salvar a música. Tente novamente.";
const CODE_INVALID = "Código inválido ou expirado.";
const ORG_CREATE_FAILED = "Erro ao criar organização.";
const JOIN_FAILED = "Erro ao entrar na organização.";
const TOO_MANY_CODES = "Muitas tentativas com código inválido. Aguarde até uma hora e tente novamente.";

/** Arrangement changes of the service editor: no words for the user. */
function silentEditorChange(fn: string): CallRules {
  return {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay(null, `[PlaylistDetail] ${fn} error:`),
      noOk: stay(null),
    },
  };
}

function move(fn: string): CallRules {
  return {
    reads: "nothing",
    rules: { ok: OK, callError: { message: null, log: `[PlaylistDetail] ${fn} error:`, level: "error", followUp: "resync" } },
  };
}

export const CALLS: Record<CallKey, CallRules> = {
  update_song: {
    reads: "nothing",
    rules: {
      ok: OK,
      callError: stay("Algo deu errado. Tente novamente.", "[EditSong] update_song rpc error:", { codeAndMessage: true }),
    },
  },
  delete_song: {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay(DELETE_SONG_FAILED, "[SongCard] delete error:"),
      forbidden: stay("Você não tem permissão para excluir músicas desta biblioteca."),
      // Another member deleted it first: gone is gone.
      not_found: { message: null, log: "[SongCard] música já não existia no Supabase", level: "warn", followUp: "success" },
      noOk: stay(DELETE_SONG_FAILED, "[SongCard] delete unexpected envelope:"),
    },
  },
  create_playlist: {
    reads: "envelope",
    needsId: true,
    rules: {
      ok: OK,
      callError: stay(CREATE_FAILED, "[PlaylistFormModal] create error:"),
      forbidden: stay("Você não tem permissão para criar cultos."),
      invalid_time_range: stay(BAD_RANGE),
      noOk: stay(CREATE_FAILED),
      noId: stay(CREATE_FAILED),
    },
  },
  update_playlist: {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay(SAVE_FAILED, "[PlaylistFormModal] update error:"),
      forbidden: stay("Você não tem permissão para editar este culto."),
      invalid_time_range: stay(BAD_RANGE),
      noOk: stay(SAVE_FAILED),
    },
  },
  "delete_playlist:Playlists": {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay("Não foi possível excluir.", "[Playlists.handleDelete]"),
      forbidden: stay("Você não tem permissão para excluir cultos."),
      noOk: stay("Não foi possível excluir."),
    },
  },
  "delete_playlist:PlaylistDetail": {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay("Não foi possível excluir.", "[PlaylistDetail] delete_playlist error:"),
      forbidden: stay("Sem permissão para excluir."),
      noOk: stay("Não foi possível excluir."),
    },
  },
  add_song_to_playlist: {
    reads: "envelope",
    rules: {
      ok: OK,
      callError: stay("Não foi possível adicionar.", "[AddSongToPlaylistModal]"),
      already_in_section: stay("Essa música já está nesta seção."),
      forbidden: stay(NO_EDIT_PERMISSION),
      noOk: stay("Não foi possível adicionar."),
    },
  },
  remove_song_from_playlist: silentEditorChange("remove_song_from_playlist"),
  rename_playlist_section: silentEditorChange("rename_playlist_section"),
  delete_playlist_section: silentEditorChange("delete_playlist_section"),
  move_playlist_song: move("move_playlist_song"),
  move_playlist_section: move("move_playlist_section"),
  reorder_playlist_songs: {
    reads: "nothing",
    rules: { ok: OK, callError: stay(null, "[PlayerExpanded] reorder rpc error:", { level: "warn" }) },
  },
  "songs.insert": {
    reads: "rows",
    rules: {
      ok: OK,
      "23505": stay("Essa música já existe na biblioteca.", "[handleConfirm] songs insert error:", { codeAndMessage: true }),
      "42501": stay("Sem permissão para adicionar músicas.", "[handleConfirm] songs insert error:", { codeAndMessage: true }),
      callError: stay(SONG_SAVE_FAILED, "[handleConfirm] songs insert error:", { codeAndMessage: true }),
      noRow: stay(SONG_SAVE_FAILED, "[handleConfirm] songs insert retornou sem dados (possível bloqueio de RLS no SELECT)"),
    },
  },
  "song_groups.insert": {
    reads: "nothing",
    rules: {
      ok: OK,
      callError: {
        message: "Não foi possível associar os ministérios. Tente novamente.",
        log: "[handleConfirm] song_groups insert error:",
        level: "error",
        followUp: "rollback",
      },
    },
  },
  "groups.insert": {
    reads: "row",
    rules: {
      ok: OK,
      callError: stay("Erro ao criar ministério.", "[handleCreate] insertError:"),
      noRow: stay("Erro ao criar ministério.", "[handleCreate] insertError:"),
    },
  },
  "groups.update": {
    reads: "nothing",
    rules: { ok: OK, callError: stay("Algo deu errado. Tente novamente.", "[GroupDetail] update error:") },
  },
  "groups.delete": {
    reads: "nothing",
    rules: { ok: OK, callError: stay("Algo deu errado. Tente novamente.", "[GroupDetail] delete error:") },
  },
  // The list simply stays empty.
  "organizations.select": {
    reads: "nothing",
    rules: { ok: OK, callError: stay(null, "[OrgSelect] organizations error:", { level: "warn" }) },
  },
  // The backend checks the code and writes the membership in one call. A
  // call error says nothing about the code, so it is reported as a failed
  // join rather than as a bad code.
  join_organization: {
    reads: "envelope",
    needsId: true,
    rules: {
      ok: OK,
      callError: stay(JOIN_FAILED, "[OrgSelect] join error:"),
      invalid_code: stay(CODE_INVALID),
      expired_code: stay("Este código expirou."),
      already_member: stay(JOIN_FAILED),
      too_many_attempts: stay(TOO_MANY_CODES),
      noOk: stay(JOIN_FAILED, "[OrgSelect] join error:"),
      noId: stay(JOIN_FAILED, "[OrgSelect] join error:"),
    },
  },
  "organizations.insert": {
    reads: "row",
    rules: {
      ok: OK,
      callError: stay(ORG_CREATE_FAILED, "[OrgSelect] create error:"),
      noRow: stay(ORG_CREATE_FAILED),
    },
  },
  "organization_members.insert:create": {
    reads: "nothing",
    rules: { ok: OK, callError: stay(ORG_CREATE_FAILED, "[OrgSelect] create membership error:") },
  },
};

/** What a screen does after the change was made, by call. */
export type Step =
  | "deleteLocalRow"
  | "deleteAudioFile"
  | "sync"
  | "bumpLibrary"
  | "closeDialog"
  | "reportId"
  | "reload"
  | "markAdded"
  | "returnToServices"
  | "navigateToMinistries"
  | "storeOrg"
  | "openLibrary"
  | "deleteNewSong";

export const AFTER_SUCCESS: Record<CallKey, readonly Step[]> = {
  update_song: ["sync", "bumpLibrary", "closeDialog"],
  delete_song: ["deleteLocalRow", "deleteAudioFile", "sync", "bumpLibrary"],
  create_playlist: ["sync", "reportId"],
  update_playlist: ["sync", "reportId"],
  "delete_playlist:Playlists": ["deleteLocalRow", "sync", "reload"],
  "delete_playlist:PlaylistDetail": ["deleteLocalRow", "sync", "returnToServices"],
  add_song_to_playlist: ["sync", "markAdded"],
  remove_song_from_playlist: ["sync", "reload"],
  rename_playlist_section: ["sync", "reload"],
  delete_playlist_section: ["sync", "reload"],
  move_playlist_song: ["sync", "reload"],
  move_playlist_section: ["sync", "reload"],
  reorder_playlist_songs: [],
  "songs.insert": [],
  "song_groups.insert": [],
  "groups.insert": ["sync", "reload"],
  "groups.update": ["sync", "reload"],
  "groups.delete": ["deleteLocalRow", "sync", "bumpLibrary", "navigateToMinistries"],
  "organizations.select": [],
  join_organization: ["storeOrg", "sync", "openLibrary"],
  "organizations.insert": [],
  "organization_members.insert:create": ["storeOrg", "sync", "openLibrary"],
};

export interface Outcome {
  condition: Condition;
  /** The change counts as made (also for "not_found" on a deletion). */
  succeeded: boolean;
  message: string | null;
  log: string | null;
  level: "error" | "warn";
  followUp: FollowUp;
  /** The steps to run now: the call's success steps, the re-sync, or none. */
  steps: readonly Step[];
  /** The error or the unexpected result, for the console line. */
  detail: unknown;
  codeAndMessage: boolean;
}

function rpcCode(data: unknown): RpcCode | null {
  const code = (data as RpcResult | null)?.error;
  return (RPC_CODES as readonly string[]).includes(code ?? "") ? (code as RpcCode) : null;
}

/** Which condition of the call's table an answer meets. */
export function conditionOf(call: CallKey, pair: Pair<unknown>): Condition {
  const { reads, needsId, rules } = CALLS[call];
  const { data, error } = pair;
  if (error) {
    if ((error.code === "23505" || error.code === "42501") && rules[error.code]) return error.code;
    return "callError";
  }
  switch (reads) {
    case "nothing":
      return "ok";
    case "row":
      return data ? "ok" : "noRow";
    case "rows":
      return Array.isArray(data) && data.length > 0 ? "ok" : "noRow";
    case "envelope": {
      const result = data as RpcResult | null;
      if (result?.ok === true) {
        if (needsId && !result.id) return "noId";
        return "ok";
      }
      const code = rpcCode(result);
      return code && rules[code] ? code : "noOk";
    }
  }
}

/** The whole answer of a call, mapped. */
export function outcomeOf(call: CallKey, pair: Pair<unknown>): Outcome {
  const condition = conditionOf(call, pair);
  const rule = CALLS[call].rules[condition] ?? CALLS[call].rules.noOk ?? CALLS[call].rules.callError!;
  // A failed request says what went wrong with the connection (or the
  // service's known refusal) in place of the call's general sentence; the
  // service's own words go only to the log.
  const message =
    condition === "callError" && rule.message !== null ? serviceMessage(pair.error, rule.message) : rule.message;
  const steps =
    rule.followUp === "success" ? AFTER_SUCCESS[call] : rule.followUp === "resync" ? (["sync", "reload"] as const) : [];
  return {
    condition,
    succeeded: rule.followUp === "success",
    message,
    log: rule.log,
    level: rule.level ?? "error",
    followUp: rule.followUp,
    steps,
    detail: pair.error ?? pair.data,
    codeAndMessage: rule.codeAndMessage ?? false,
  };
}

/** Writes the outcome's console line, if it has one. */
export function logOutcome(outcome: Outcome): void {
  if (!outcome.log) return;
  const write = outcome.level === "warn" ? console.warn : console.error;
  const detail = outcome.detail as RemoteError | null;
  if (outcome.codeAndMessage && detail && typeof detail === "object") write(outcome.log, detail.code, detail.message);
  else if (outcome.condition === "not_found") write(outcome.log);
  else if (outcome.detail != null) write(outcome.log, outcome.detail);
  else write(outcome.log);
}
