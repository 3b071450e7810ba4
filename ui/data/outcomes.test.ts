import { afterEach, describe, expect, it, vi } from "vitest";
import { logOutcome, outcomeOf } from "./outcomes";
import type { CallKey, FollowUp, Step } from "./outcomes";
import type { Pair } from "./remote";

type Expect = [message: string | null, followUp: FollowUp];

const callError: Pair<unknown> = { data: null, error: { code: "", message: "TypeError: fetch failed" } };
const refused = (code: string): Pair<unknown> => ({ data: { ok: false, error: code }, error: null });
const answers: Record<string, Pair<unknown>> = {
  "call error": callError,
  forbidden: refused("forbidden"),
  not_found: refused("not_found"),
  invalid_time_range: refused("invalid_time_range"),
  already_in_section: refused("already_in_section"),
  "envelope without ok": { data: { error: "something_new" }, error: null },
  "no envelope": { data: null, error: null },
  "ok true": { data: { ok: true, id: "p-1" }, error: null },
};

const S: Expect = [null, "success"];
const stay = (m: string | null): Expect => [m, "stay"];
const NOT_CREATED = stay("Não foi possível criar. Tente novamente.");
const NOT_SAVED = stay("Não foi possível salvar. Tente novamente.");
const NOT_DELETED = stay("Não foi possível excluir esta música. Tente novamente.");
const RANGE = stay("A hora de término precisa ser depois da hora de início.");

// One row per server function: what each answer leads to. The results of
// update_song and of the moves are not read, so only a call error counts.
const RPC_TABLE: Record<string, Record<keyof typeof answers, Expect>> = {
  update_song: {
    "call error": stay("Algo deu errado. Tente novamente."),
    forbidden: S, not_found: S, invalid_time_range: S, already_in_section: S,
    "envelope without ok": S, "no envelope": S, "ok true": S,
  },
  delete_song: {
    "call error": NOT_DELETED,
    forbidden: stay("Você não tem permissão para excluir músicas desta biblioteca."),
    not_found: S,
    invalid_time_range: NOT_DELETED, already_in_section: NOT_DELETED,
    "envelope without ok": NOT_DELETED, "no envelope": NOT_DELETED, "ok true": S,
  },
  create_playlist: {
    "call error": NOT_CREATED,
    forbidden: stay("Você não tem permissão para criar cultos."),
    not_found: NOT_CREATED, invalid_time_range: RANGE, already_in_section: NOT_CREATED,
    "envelope without ok": NOT_CREATED, "no envelope": NOT_CREATED, "ok true": S,
  },
  update_playlist: {
    "call error": NOT_SAVED,
    forbidden: stay("Você não tem permissão para editar este culto."),
    not_found: NOT_SAVED, invalid_time_range: RANGE, already_in_section: NOT_SAVED,
    "envelope without ok": NOT_SAVED, "no envelope": NOT_SAVED, "ok true": S,
  },
  "delete_playlist:Playlists": {
    "call error": stay("Não foi possível excluir."),
    forbidden: stay("Você não tem permissão para excluir cultos."),
    not_found: stay("Não foi possível excluir."), invalid_time_range: stay("Não foi possível excluir."),
    already_in_section: stay("Não foi possível excluir."),
    "envelope without ok": stay("Não foi possível excluir."), "no envelope": stay("Não foi possível excluir."),
    "ok true": S,
  },
  "delete_playlist:PlaylistDetail": {
    "call error": stay("Não foi possível excluir."),
    forbidden: stay("Sem permissão para excluir."),
    not_found: stay("Não foi possível excluir."), invalid_time_range: stay("Não foi possível excluir."),
    already_in_section: stay("Não foi possível excluir."),
    "envelope without ok": stay("Não foi possível excluir."), "no envelope": stay("Não foi possível excluir."),
    "ok true": S,
  },
  add_song_to_playlist: {
    "call error": stay("Não foi possível adicionar."),
    forbidden: stay("Você não tem permissão para editar este culto."),
    not_found: stay("Não foi possível adicionar."), invalid_time_range: stay("Não foi possível adicionar."),
    already_in_section: stay("Essa música já está nesta seção."),
    "envelope without ok": stay("Não foi possível adicionar."), "no envelope": stay("Não foi possível adicionar."),
    "ok true": S,
  },
  ...Object.fromEntries(
    ["remove_song_from_playlist", "rename_playlist_section", "delete_playlist_section"].map((call) => [
      call,
      {
        "call error": stay(null),
        forbidden: stay(null), not_found: stay(null), invalid_time_range: stay(null), already_in_section: stay(null),
        "envelope without ok": stay(null), "no envelope": stay(null), "ok true": S,
      },
    ]),
  ),
  ...Object.fromEntries(
    ["move_playlist_song", "move_playlist_section"].map((call) => [
      call,
      {
        "call error": [null, "resync"] as Expect,
        forbidden: S, not_found: S, invalid_time_range: S, already_in_section: S,
        "envelope without ok": S, "no envelope": S, "ok true": S,
      },
    ]),
  ),
  reorder_playlist_songs: {
    "call error": stay(null),
    forbidden: S, not_found: S, invalid_time_range: S, already_in_section: S,
    "envelope without ok": S, "no envelope": S, "ok true": S,
  },
};

const rpcCases = Object.entries(RPC_TABLE).flatMap(([call, row]) =>
  Object.entries(row).map(([answer, [message, followUp]]) => [call, answer, message, followUp] as const),
);

describe("server function answers", () => {
  it.each(rpcCases)("%s × %s", (call, answer, message, followUp) => {
    const outcome = outcomeOf(call as CallKey, answers[answer]!);
    expect([outcome.message, outcome.followUp]).toEqual([message, followUp]);
    expect(outcome.succeeded).toBe(followUp === "success");
  });

  it("a created service without its id is a failure", () => {
    const outcome = outcomeOf("create_playlist", { data: { ok: true }, error: null });
    expect([outcome.message, outcome.followUp]).toEqual(["Não foi possível criar. Tente novamente.", "stay"]);
  });

  it.each<[CallKey, Pair<unknown>, readonly Step[]]>([
    ["delete_song", refused("not_found"), ["deleteLocalRow", "deleteAudioFile", "sync", "bumpLibrary"]],
    ["delete_song", answers["ok true"]!, ["deleteLocalRow", "deleteAudioFile", "sync", "bumpLibrary"]],
    ["update_song", answers["ok true"]!, ["sync", "bumpLibrary", "closeDialog"]],
    ["move_playlist_song", callError, ["sync", "reload"]],
    ["remove_song_from_playlist", callError, []],
    ["reorder_playlist_songs", answers["ok true"]!, []],
    ["groups.delete", { data: null, error: null }, ["deleteLocalRow", "sync", "bumpLibrary", "navigateToMinistries"]],
  ])("%s follow-up steps", (call, pair, steps) => {
    expect(outcomeOf(call, pair).steps).toEqual(steps);
  });
});

const tableError = (code: string, message = "refused"): Pair<unknown> => ({ data: null, error: { code, message } });

describe("direct table writes", () => {
  it.each<[CallKey, string, Pair<unknown>, Expect]>([
    ["songs.insert", "23505", tableError("23505"), stay("Essa música já existe na biblioteca.")],
    ["songs.insert", "42501", tableError("42501"), stay("Sem permissão para adicionar músicas.")],
    ["songs.insert", "other code", tableError("23502"), stay("Não foi possível salvar a música. Tente novamente.")],
    ["songs.insert", "a link that names no video", tableError("23514"), stay("Não foi possível salvar a música. Tente novamente.")],
    ["songs.insert", "no row back", { data: [], error: null }, stay("Não foi possível salvar a música. Tente novamente.")],
    ["songs.insert", "row back", { data: [{ id: "s-1" }], error: null }, S],
    ["song_groups.insert", "any error", tableError("23503"), ["Não foi possível associar os ministérios. Tente novamente.", "rollback"]],
    ["song_groups.insert", "no error", { data: null, error: null }, S],
    // The backend's own words go to the log only.
    ["groups.insert", "error with a message", tableError("23505", "duplicate key value"), stay("Erro ao criar ministério.")],
    ["groups.insert", "error without a message", tableError("42501", ""), stay("Erro ao criar ministério.")],
    ["groups.insert", "no row back", { data: null, error: null }, stay("Erro ao criar ministério.")],
    ["groups.update", "any error", tableError("42501"), stay("Algo deu errado. Tente novamente.")],
    ["groups.delete", "any error", tableError(""), stay("Algo deu errado. Tente novamente.")],
    ["organizations.select", "any error", tableError("42501"), stay(null)],
    ["organizations.insert", "any error", tableError("42501"), stay("Erro ao criar organização.")],
    ["organizations.insert", "no row back", { data: null, error: null }, stay("Erro ao criar organização.")],
    ["organization_members.insert:create", "any error", tableError("42501"), stay("Erro ao criar organização.")],
  ])("%s × %s", (call, _answer, pair, [message, followUp]) => {
    const outcome = outcomeOf(call, pair);
    expect([outcome.message, outcome.followUp]).toEqual([message, followUp]);
  });
});

describe("joining with a code", () => {
  const JOIN_FAILED = stay("Erro ao entrar na organização.");
  it.each<[string, Pair<unknown>, Expect]>([
    ["joined", { data: { ok: true, id: "o-9" }, error: null }, S],
    ["no such code, or switched off", refused("invalid_code"), stay("Código inválido ou expirado.")],
    ["past its expiry", refused("expired_code"), stay("Este código expirou.")],
    ["a member already", refused("already_member"), JOIN_FAILED],
    // Whatever was typed: the backend did not look at it.
    [
      "ten wrong codes within the hour",
      refused("too_many_attempts"),
      stay("Muitas tentativas com código inválido. Aguarde até uma hora e tente novamente."),
    ],
    // Nothing is known about the code: the join failed, the code may be fine.
    ["call error", callError, JOIN_FAILED],
    ["refused by the REST layer", tableError("42501"), JOIN_FAILED],
    ["an error code of another call", refused("forbidden"), JOIN_FAILED],
    ["ok without the church's id", { data: { ok: true }, error: null }, JOIN_FAILED],
    ["no envelope", { data: null, error: null }, JOIN_FAILED],
  ])("%s", (_case, pair, [message, followUp]) => {
    const outcome = outcomeOf("join_organization", pair);
    expect([outcome.message, outcome.followUp]).toEqual([message, followUp]);
    expect(outcome.steps).toEqual(followUp === "success" ? ["storeOrg", "sync", "openLibrary"] : []);
  });

  it("the codes of joining mean nothing to the other calls", () => {
    for (const code of ["invalid_code", "expired_code", "already_member", "too_many_attempts"]) {
      expect(outcomeOf("delete_song", refused(code)).message).toBe("Não foi possível excluir esta música. Tente novamente.");
      expect(outcomeOf("create_playlist", refused(code)).message).toBe("Não foi possível criar. Tente novamente.");
    }
  });
});

describe("a request that never reached the backend", () => {
  const unreachable: Pair<unknown> = {
    data: null,
    error: { code: "", message: "HostError: Failed to connect to 127.0.0.1 port 54321 after 0 ms: Couldn't connect to server", status: 0 },
  };
  const UNREACHABLE = "Não foi possível conectar ao servidor. Verifique sua conexão com a internet e tente novamente.";

  // Every call that has words for a failed request says what to do instead;
  // the silent ones stay silent, and what follows does not change.
  it.each<[CallKey, string | null, FollowUp]>([
    ["join_organization", UNREACHABLE, "stay"],
    ["organizations.insert", UNREACHABLE, "stay"],
    ["organization_members.insert:create", UNREACHABLE, "stay"],
    ["groups.insert", UNREACHABLE, "stay"],
    ["create_playlist", UNREACHABLE, "stay"],
    ["song_groups.insert", UNREACHABLE, "rollback"],
    ["organizations.select", null, "stay"],
    ["move_playlist_song", null, "resync"],
  ])("%s", (call, message, followUp) => {
    const outcome = outcomeOf(call, unreachable);
    expect([outcome.condition, outcome.message, outcome.followUp]).toEqual(["callError", message, followUp]);
    expect(outcome.detail).toBe(unreachable.error);
  });
});

describe("console lines", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes the line of the row with the error, code and message where asked", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    logOutcome(outcomeOf("update_song", tableError("22023", "bad org")));
    logOutcome(outcomeOf("delete_song", refused("not_found")));
    logOutcome(outcomeOf("delete_song", { data: { ok: false }, error: null }));
    logOutcome(outcomeOf("delete_song", refused("forbidden")));
    logOutcome(outcomeOf("join_organization", callError));
    logOutcome(outcomeOf("join_organization", refused("invalid_code")));
    expect(error.mock.calls).toEqual([
      ["[EditSong] update_song rpc error:", "22023", "bad org"],
      ["[SongCard] delete unexpected envelope:", { ok: false }],
      ["[OrgSelect] join error:", callError.error],
    ]);
    expect(warn.mock.calls).toEqual([["[SongCard] música já não existia no Supabase"]]);
  });
});
