import { describe, expect, it } from "vitest";
import { classifyRefreshAnswer, needsRenewal } from "./session";
import type { RefreshAnswer } from "./session";
import type { Session } from "@supabase/supabase-js";

const SESSION_BODY = { access_token: "a", refresh_token: "r", expires_in: 3600, token_type: "bearer", user: { id: "u" } };
const PAGE = undefined; // an answer that is not JSON (a proxy's or a portal's page)

describe("a refresh answer", () => {
  it.each<[string, number | null, unknown, RefreshAnswer]>([
    ["no answer at all", null, PAGE, "unreachable"],
    ["a new session", 200, SESSION_BODY, "refreshed"],
    ["200 without tokens", 200, { user: { id: "u" } }, "unreachable"],
    ["200 with a page", 200, PAGE, "unreachable"],
    ["refresh token unknown", 400, { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token" }, "refused"],
    ["refresh token reused", 400, { code: "refresh_token_already_used", error_code: "refresh_token_already_used" }, "refused"],
    ["older form of the refusal", 400, { error: "invalid_grant", error_description: "Invalid Refresh Token" }, "refused"],
    ["session ended", 403, { code: 403, error_code: "session_not_found", msg: "Session not found" }, "refused"],
    ["a gateway's bare message", 401, { message: "Invalid API key" }, "unreachable"],
    ["a page with 404", 404, PAGE, "unreachable"],
    ["an empty code", 400, { error_code: "" }, "unreachable"],
    ["request time-out", 408, { error_code: "request_timeout" }, "unreachable"],
    ["rate limit", 429, { error_code: "over_request_rate_limit", msg: "Too many requests" }, "unreachable"],
    ["server error", 500, { code: 500, error_code: "unexpected_failure", msg: "Database error" }, "unreachable"],
    ["bad gateway", 502, PAGE, "unreachable"],
    ["unavailable", 503, { error_code: "unavailable" }, "unreachable"],
    ["gateway time-out", 504, PAGE, "unreachable"],
  ])("%s (%s) is %s", (_name, status, body, expected) => {
    expect(classifyRefreshAnswer(status, body)).toBe(expected);
  });
});

describe("renewal due", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const at = (secondsLeft: number) => ({ expires_at: now / 1000 + secondsLeft }) as Session;
  it.each([
    [3600, false],
    [91, false],
    [89, true],
    [-60, true],
  ])("with %s s left: %s", (left, due) => {
    expect(needsRenewal(at(left), now)).toBe(due);
  });
});
