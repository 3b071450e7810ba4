import { beforeEach, describe, expect, it, vi } from "vitest";
import { createClient } from "@supabase/supabase-js";
import { HostError } from "../host/core";
import * as remote from "./remote";
import { AUTH_TEXTS, CONNECTION_TEXTS, serviceMessage } from "./serviceMessages";

const FALLBACK = "Não foi possível entrar. Tente novamente.";
const RATE_LIMITED = "Muitas tentativas em pouco tempo. Aguarde alguns minutos e tente novamente.";

// The auth service's two error shapes: with the API version the client asks
// for (the hosted service's answer to the official client), and the older one
// (string code under `error_code`, the status under `code`).
function versioned(status: number, code: string, msg: string, extra: Record<string, unknown> = {}): Response {
  return new Response(JSON.stringify({ code, msg, ...extra }), {
    status,
    headers: { "Content-Type": "application/json", "X-Supabase-Api-Version": "2024-01-01" },
  });
}
function legacy(status: number, body: Record<string, unknown>): Response {
  return new Response(JSON.stringify({ code: status, ...body }), { status, headers: { "Content-Type": "application/json" } });
}
const plain = (status: number, text: string) => () => new Response(text, { status });
const fails = (message: string) => () => {
  throw new HostError(message);
};

// A real client whose every request gets `reply`.
let clients = 0;
function clientAnswering(reply: () => Response) {
  return createClient("http://127.0.0.1:54321", "test-anon-key", {
    auth: { persistSession: false, autoRefreshToken: false, storageKey: `messages-test-${++clients}` },
    global: { fetch: async () => reply() },
  });
}

const signIn = (reply: () => Response) => remote.signInWithPassword("ana@igreja.com", "senha", clientAnswering(reply));
const signUp = (reply: () => Response) => remote.signUp("ana@igreja.com", "senha", "Ana", clientAnswering(reply));

describe("what the member reads for an auth refusal or a failed connection", () => {
  // The auth client writes every failed request to the console itself.
  beforeEach(() => void vi.spyOn(console, "error").mockImplementation(() => {}));

  it.each<[string, typeof signIn, () => Response, string]>([
    ["wrong credentials", signIn, () => versioned(400, "invalid_credentials", "Invalid login credentials"), AUTH_TEXTS.invalid_credentials!],
    ["wrong credentials, older form", signIn, () => legacy(400, { error_code: "invalid_credentials", msg: "Invalid login credentials" }), AUTH_TEXTS.invalid_credentials!],
    ["e-mail not confirmed", signIn, () => versioned(400, "email_not_confirmed", "Email not confirmed"), AUTH_TEXTS.email_not_confirmed!],
    ["account exists", signUp, () => versioned(422, "user_already_exists", "User already registered"), AUTH_TEXTS.user_already_exists!],
    ["address registered", signUp, () => versioned(422, "email_exists", "Email address already registered"), AUTH_TEXTS.email_exists!],
    [
      "short password, with the service's minimum",
      signUp,
      () => versioned(422, "weak_password", "Password should be at least 8 characters.", { weak_password: { reasons: ["length"] } }),
      "A senha precisa ter pelo menos 8 caracteres. Escolha uma senha mais longa.",
    ],
    [
      "leaked password (also short: the leak is told)",
      signUp,
      () => versioned(422, "weak_password", "Password is known to be weak and easy to guess", { weak_password: { reasons: ["length", "pwned"] } }),
      "Esta senha aparece em vazamentos de dados conhecidos. Escolha outra senha.",
    ],
    [
      "password without the required kinds of characters",
      signUp,
      () => versioned(422, "weak_password", "Password should contain at least one character of each", { weak_password: { reasons: ["characters"] } }),
      "A senha precisa misturar letras minúsculas, maiúsculas, números e símbolos. Escolha outra senha.",
    ],
    [
      "weak password in the form without a code",
      signUp,
      () => legacy(422, { msg: "Password should be at least 6 characters", weak_password: { reasons: ["length"] } }),
      "A senha precisa ter pelo menos 6 caracteres. Escolha uma senha mais longa.",
    ],
    ["too many sign-ins", signIn, () => versioned(429, "over_request_rate_limit", "Request rate limit reached"), RATE_LIMITED],
    ["too many e-mails", signUp, () => versioned(429, "over_email_send_rate_limit", "email rate limit exceeded"), AUTH_TEXTS.over_email_send_rate_limit!],
    ["too many text messages", signUp, () => versioned(429, "over_sms_send_rate_limit", "SMS rate limit exceeded"), RATE_LIMITED],
    ["a rate limit without a code (a gateway's)", signIn, plain(429, '{"message":"Too Many Requests"}'), RATE_LIMITED],
    ["sign-ups switched off", signUp, () => versioned(422, "signup_disabled", "Signups not allowed for this instance"), AUTH_TEXTS.signup_disabled!],
    ["a code this program does not know", signIn, () => versioned(400, "some_future_code", "Something new"), FALLBACK],
    ["a server error", signIn, () => versioned(500, "unexpected_failure", "Database error granting user"), FALLBACK],
    ["the service down behind its gateway", signIn, plain(503, "<html>Service Unavailable</html>"), CONNECTION_TEXTS.unavailable],
    ["the gateway timed out", signIn, plain(504, "upstream timeout"), CONNECTION_TEXTS.timeout],
    ["the service's own time-out", signIn, () => versioned(504, "request_timeout", "Processing this request timed out"), CONNECTION_TEXTS.timeout],
    [
      "nothing listening (the host's words)",
      signIn,
      fails("Failed to connect to 127.0.0.1 port 54321 after 0 ms: Couldn't connect to server"),
      CONNECTION_TEXTS.unreachable,
    ],
    ["no name resolution", signUp, fails("Could not resolve host: abc.supabase.co"), CONNECTION_TEXTS.unreachable],
    ["connection time-out", signIn, fails("Connection timed out after 10002 milliseconds"), CONNECTION_TEXTS.timeout],
    ["a transfer that stalled", signIn, fails("nothing received for 30 s from http://127.0.0.1:54321/auth/v1/token"), CONNECTION_TEXTS.timeout],
  ])("%s", async (_case, call, reply, expected) => {
    const { error } = await call(reply);
    expect(error).not.toBeNull();
    expect(serviceMessage(error, FALLBACK)).toBe(expected);
  });

  it.each<[string, () => Response, string]>([
    ["nothing listening", fails("Failed to connect to 127.0.0.1 port 54321 after 0 ms: Couldn't connect to server"), CONNECTION_TEXTS.unreachable],
    ["a database refusal keeps the call's sentence", () => legacy(409, { code: "23505", message: "duplicate key value" }), FALLBACK],
    ["the REST layer behind a gateway that is down", plain(502, "Bad Gateway"), CONNECTION_TEXTS.unavailable],
  ])("table calls: %s", async (_case, reply, expected) => {
    const { error } = await remote.listOrganizations(clientAnswering(reply));
    expect(error).not.toBeNull();
    expect(serviceMessage(error, FALLBACK)).toBe(expected);
  });

  it("a request stopped by its caller is not a connection failure", () => {
    expect(serviceMessage({ code: "", message: "HostError: Request cancelled", status: 0 }, FALLBACK)).toBe(FALLBACK);
  });
});
