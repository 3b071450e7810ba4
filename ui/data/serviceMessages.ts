// The words a member reads when the backend refused or could not be reached.
// The auth service answers in English ("Invalid login credentials") and the
// host's HTTP service passes on its transport's text ("Failed to connect to
// 127.0.0.1 port 54321 after 0 ms: Couldn't connect to server"); neither is
// shown. Screens log the original and show the sentence from here, which
// says what to do next.
//
// What is read of a failure: the auth service's `code` (and `reasons` of a
// weak password), the HTTP status (0: no answer came), the client's error
// class name, and the transport's words only to tell a time-out.

export const CONNECTION_TEXTS = {
  unreachable: "Não foi possível conectar ao servidor. Verifique sua conexão com a internet e tente novamente.",
  timeout: "O servidor demorou demais para responder. Verifique sua conexão com a internet e tente novamente.",
  unavailable: "O servidor está indisponível no momento. Tente novamente em alguns minutos.",
} as const;

const RATE_LIMITED = "Muitas tentativas em pouco tempo. Aguarde alguns minutos e tente novamente.";
const ASK_CHURCH = "Fale com o responsável pela sua igreja.";

/** The auth service's error codes a member can meet, and what they are told. */
export const AUTH_TEXTS: Readonly<Record<string, string>> = {
  invalid_credentials: "E-mail ou senha incorretos. Confira os dois e tente novamente.",
  email_not_confirmed:
    "Seu e-mail ainda não foi confirmado. Abra o link que enviamos para o seu e-mail e depois entre de novo.",
  user_already_exists: "Já existe uma conta com este e-mail. Use \"Fazer login\" para entrar com ela.",
  email_exists: "Já existe uma conta com este e-mail. Use \"Fazer login\" para entrar com ela.",
  weak_password: "Senha fraca. Escolha uma senha mais longa, misturando letras, números e símbolos.",
  over_request_rate_limit: RATE_LIMITED,
  over_email_send_rate_limit:
    "Muitos e-mails enviados para este endereço em pouco tempo. Aguarde alguns minutos e tente novamente.",
  over_sms_send_rate_limit: RATE_LIMITED,
  signup_disabled: `A criação de contas está desativada neste servidor. ${ASK_CHURCH}`,
  email_provider_disabled: `A entrada por e-mail está desativada neste servidor. ${ASK_CHURCH}`,
  email_address_invalid: "Este endereço de e-mail não é aceito. Use outro e-mail.",
  email_address_not_authorized: `Este servidor não envia e-mails para este endereço. ${ASK_CHURCH}`,
  validation_failed: "Confira o e-mail e a senha e tente novamente.",
  user_banned: `Esta conta está bloqueada. ${ASK_CHURCH}`,
};

/** A weak password's reasons, in the order they are told. */
const WEAK_PASSWORD_TEXTS: readonly [string, (min: string | null) => string][] = [
  ["pwned", () => "Esta senha aparece em vazamentos de dados conhecidos. Escolha outra senha."],
  [
    "length",
    (min) =>
      min
        ? `A senha precisa ter pelo menos ${min} caracteres. Escolha uma senha mais longa.`
        : "A senha é curta demais. Escolha uma senha mais longa.",
  ],
  [
    "characters",
    () => "A senha precisa misturar letras minúsculas, maiúsculas, números e símbolos. Escolha outra senha.",
  ],
];

interface FailureFields {
  code: string;
  status: number | null;
  name: string;
  message: string;
  reasons: string[];
}

function fieldsOf(err: unknown): FailureFields {
  if (err && typeof err === "object") {
    const e = err as Record<string, unknown>;
    return {
      code: typeof e["code"] === "string" ? e["code"] : "",
      status: typeof e["status"] === "number" ? e["status"] : null,
      name: typeof e["name"] === "string" ? e["name"] : "",
      message: typeof e["message"] === "string" ? e["message"] : "",
      reasons: Array.isArray(e["reasons"]) ? e["reasons"].filter((r): r is string => typeof r === "string") : [],
    };
  }
  return { code: "", status: null, name: "", message: typeof err === "string" ? err : "", reasons: [] };
}

// The transport's words for a request that ran out of time: libcurl's, and
// the host's own for a transfer that stalled.
const TIMEOUT_WORDS = /timed out|timeout was reached|nothing received for/i;

type Connection = keyof typeof CONNECTION_TEXTS;

/** How the backend could not be reached, or null when it answered. */
export function connectionFailureOf(err: unknown): Connection | null {
  const f = fieldsOf(err);
  // Stopped by its caller: nothing to tell.
  if (f.message.endsWith("Request cancelled")) return null;
  if (f.status === 502 || f.status === 503) return "unavailable";
  if (f.status === 504 || f.status === 408 || f.code === "request_timeout") return "timeout";
  // The auth client's name for every request that got no usable answer;
  // status 0 is the table client's and the auth client's "no answer at all".
  if (f.name !== "AuthRetryableFetchError" && f.status !== 0) return null;
  return TIMEOUT_WORDS.test(f.message) ? "timeout" : "unreachable";
}

function weakPasswordText(f: FailureFields): string {
  const min = /at least (\d+)/i.exec(f.message)?.[1] ?? null;
  for (const [reason, text] of WEAK_PASSWORD_TEXTS) if (f.reasons.includes(reason)) return text(min);
  return AUTH_TEXTS.weak_password!;
}

/**
 * The sentence to show for a failed backend call: the connection's trouble,
 * the auth service's refusal by its code, a rate limit by its status, or
 * `fallback` (the call's own sentence) for anything else.
 */
export function serviceMessage(err: unknown, fallback: string): string {
  const connection = connectionFailureOf(err);
  if (connection) return CONNECTION_TEXTS[connection];
  const f = fieldsOf(err);
  if (f.code === "weak_password" || f.name === "AuthWeakPasswordError") return weakPasswordText(f);
  const known = AUTH_TEXTS[f.code];
  if (known) return known;
  if (f.status === 429) return RATE_LIMITED;
  return fallback;
}
