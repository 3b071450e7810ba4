// auth/v1: e-mail and password accounts. Passwords are bcrypt hashes made by
// the database (pgcrypto); refresh tokens are stored only as SHA-256 digests
// and rotate on every use; access tokens are short-lived HS256 tokens.
#include <cctype>

#include "db.hpp"
#include "jwt.hpp"
#include "server.hpp"

namespace hb {

namespace {

// Error bodies carry the code both as `code` and `error_code` and the text as
// `msg`, the fields the official client reads for AuthApiError.
void auth_error(httplib::Response &res, int status, const std::string &code, const std::string &message) {
  // Both code fields are filled from one argument, so they can't differ.
  send_json(res, status, nlohmann::json{{"code", code}, {"error_code", code}, {"msg", message}});
}

// The database builds the finished object, so timestamps and the two metadata columns arrive as
// JSON and need no conversion here. The password hash is not selected and so can't reach an answer
// through this query. The cast to text lets load_user parse one string.
const char *kUserJson = R"SQL(
select json_build_object(
  'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email,
  'email_confirmed_at', u.email_confirmed_at, 'phone', '', 'confirmed_at', u.email_confirmed_at,
  'confirmation_sent_at', u.confirmation_sent_at, 'last_sign_in_at', u.last_sign_in_at,
  'app_metadata', u.raw_app_meta_data, 'user_metadata', u.raw_user_meta_data,
  'identities', '[]'::json, 'created_at', u.created_at, 'updated_at', u.updated_at,
  'is_anonymous', false)::text
from auth.users u where u.id = $1
)SQL";

// Runs on the caller's connection, so inside a transaction it sees rows that are written but not
// yet committed; signup and both grants rely on this. A failed query and a missing user give the
// same empty result.
std::optional<nlohmann::json> load_user(Connection &conn, const std::string &id) {
  auto r = conn.exec(kUserJson, {id});
  if (!r.ok() || r.rows() != 1) return std::nullopt;
  return nlohmann::json::parse(r.get(0, 0));
}

// Checks the shape only: one @ with something on both sides, no spaces or control characters, at
// most 255 bytes. "a@b" passes, while "@b", "a@" and "a@b@c" fail.
bool plausible_email(const std::string &e) {
  if (e.size() > 255) return false;
  auto at = e.find('@');
  // For "a@" the @ is at 1 and the size is 2, so at + 1 reaches the end and the empty domain is
  // refused.
  if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
    return false;
  // The casts matter: the cctype functions are undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char c : e)
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) return false;
  return true;
}

// Signup and the password grant both pass the address through here, so the plain equality lookup
// finds an account however its case was typed.
std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing key, a null and a number all become the empty string, so callers need just one
// emptiness test. The contains check has to come first, because operator[] on a const object
// requires the key to exist.
std::string json_string(const nlohmann::json &body, const char *key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

// A new session for `user_id` (inside the caller's transaction): its id and
// the first refresh token.
std::optional<std::pair<std::string, std::string>> open_session(Connection &conn, const std::string &user_id) {
  // The session goes in first because the refresh token row carries its id.
  auto s = conn.exec("insert into auth.sessions (user_id) values ($1) returning id", {user_id});
  if (!s.ok()) return std::nullopt;
  std::string session_id = s.get(0, 0);
  // The plain token lives only in this variable and the returned pair; the table gets its digest.
  // 32 random bytes make 43 characters of base64url.
  std::string token = random_token(32);
  auto t = conn.exec("insert into auth.refresh_tokens (token_hash, user_id, session_id) values ($1, $2, $3)",
                     {sha256_hex(token), user_id, session_id});
  // An empty result leaves the session row behind in the open transaction, so the caller must roll
  // back.
  if (!t.ok()) return std::nullopt;
  return std::make_pair(session_id, token);
}

// Needs a user object from load_user and a session that is already committed, since the tokens in
// the answer are usable at once. The claims copy the user as it was loaded; later changes to the
// metadata show up only in the next token issued.
nlohmann::json session_body(const Context &ctx, const httplib::Request &req, const nlohmann::json &user,
                            const std::string &session_id, const std::string &refresh_token) {
  long long now = unix_now();
  // The same value goes into the token's exp claim and the answer's expires_at: issued at 1000
  // with a jwt_expiry of 3600, both say 4600.
  long long exp = now + ctx.settings.jwt_expiry;
  // The issuer follows the host name the client used and falls back to the configured listen host
  // when the header is absent.
  std::string host = req.get_header_value("Host");
  // sub and session_id must stay strings in this set: require_token refuses a token without them,
  // and logout and the user endpoint look up rows by them.
  nlohmann::json claims = {
      {"iss", "http://" + (host.empty() ? ctx.settings.listen_host : host) + "/auth/v1"},
      {"sub", user["id"]},
      {"aud", "authenticated"},
      {"exp", exp},
      {"iat", now},
      {"email", user["email"]},
      {"phone", ""},
      {"app_metadata", user["app_metadata"]},
      {"user_metadata", user["user_metadata"]},
      {"role", user.value("role", std::string("authenticated"))},
      {"aal", "aal1"},
      {"amr", nlohmann::json::array({{{"method", "password"}, {"timestamp", now}}})},
      {"session_id", session_id},
      {"is_anonymous", false}};
  return {{"access_token", jwt_sign(claims, ctx.settings.jwt_secret)},
          {"token_type", "bearer"},
          {"expires_in", ctx.settings.jwt_expiry},
          {"expires_at", exp},
          {"refresh_token", refresh_token},
          {"user", user}};
}

// Creates the account and, when no confirmation is needed, its first session in one transaction,
// so a failure in a later step leaves no half-made user.
void handle_signup(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  // With exceptions turned off, bad syntax yields a discarded value that is not an object, so the
  // next test catches it along with arrays and bare scalars.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  std::string email = lower(json_string(body, "email"));
  std::string password = json_string(body, "password");
  // Anything but an object under "data" is replaced by an empty object, so the stored user
  // metadata starts out as an object.
  nlohmann::json meta = body.contains("data") && body["data"].is_object() ? body["data"] : nlohmann::json::object();
  if (email.empty() || !plausible_email(email))
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  // The size is counted in bytes: five are refused, six pass. The answer is built by hand because
  // it carries a weak_password field that auth_error has no place for.
  if (password.size() < 6) {
    send_json(res, 422, nlohmann::json{{"code", "weak_password"}, {"error_code", "weak_password"},
                                       {"msg", "Password should be at least 6 characters."},
                                       {"weak_password", {{"reasons", {"length"}}}}});
    return;
  }
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.auth_role);
  // With confirm_email on, the new account has no confirmation time, gets no session here, and is
  // turned away by grant_password until email_confirmed_at is set.
  bool confirmed = !ctx.settings.confirm_email;
  nlohmann::json user;
  std::optional<std::pair<std::string, std::string>> session;
  bool exists = false;
  bool ok = conn.transaction([&] {
    // The third parameter steers three columns. "true" sets email_confirmed_at and last_sign_in_at
    // and leaves confirmation_sent_at null; "false" does the reverse, because a case without else
    // gives null. The password is hashed inside the statement, with a fresh salt and cost 10.
    auto r = conn.exec(
        "insert into auth.users (email, encrypted_password, email_confirmed_at, confirmation_sent_at, "
        "raw_user_meta_data, raw_app_meta_data, last_sign_in_at) "
        "values ($1, extensions.crypt($2, extensions.gen_salt('bf', 10)), "
        "case when $3::boolean then now() end, case when not $3::boolean then now() end, $4::jsonb, "
        "'{\"provider\":\"email\",\"providers\":[\"email\"]}'::jsonb, case when $3::boolean then now() end) "
        "returning id",
        {email, password, confirmed ? "true" : "false", meta.dump()});
    if (!r.ok()) {
      // 23505 is PostgreSQL's unique violation. Leaving the duplicate check to the constraint also
      // covers two signups for one address that arrive together, which a select beforehand could
      // miss.
      exists = r.error->sqlstate == "23505";
      return false;
    }
    std::string id = r.get(0, 0);
    if (confirmed) {
      session = open_session(conn, id);
      // Returning false rolls the user row back too, so the client can repeat the signup without
      // meeting its own leftover.
      if (!session) return false;
    }
    auto u = load_user(conn, id);
    if (!u) return false;
    user = *u;
    return true;
  });
  // Must precede the test of ok: a duplicate also rolls back, and would otherwise be answered as a
  // 500.
  if (exists) return auth_error(res, 422, "user_already_exists", "User already registered");
  if (!ok) return auth_error(res, 500, "unexpected_failure", "Database error saving new user");
  // After a successful transaction, an empty session means that confirmation is pending, so the
  // client gets the bare user and no tokens.
  if (!session) return send_json(res, 200, user);
  send_json(res, 200, session_body(ctx, req, user, session->first, session->second));
}

// Checks the credentials first and opens a transaction only for a match. An unknown address and a
// wrong password get the same answer.
void grant_password(Context &ctx, const httplib::Request &req, httplib::Response &res, const nlohmann::json &body) {
  std::string email = lower(json_string(body, "email"));
  std::string password = json_string(body, "password");
  if (email.empty() || password.empty())
    return auth_error(res, 400, "validation_failed", "missing email or phone");
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.auth_role);
  std::string id;
  bool matched = false, confirmed = false;
  // crypt takes the stored hash as its salt argument and reuses the salt and cost inside it, so
  // equal output means the password matches. The null test makes an account without a password
  // yield false instead of null.
  auto r = conn.exec(
      "select id, encrypted_password is not null and encrypted_password = extensions.crypt($2, encrypted_password), "
      "email_confirmed_at is not null from auth.users where email = $1",
      {email, password});
  if (!r.ok()) return auth_error(res, 500, "unexpected_failure", "Database error finding user");
  if (r.rows() == 1) {
    id = r.get(0, 0);
    // Booleans arrive in PostgreSQL's text form, "t" or "f".
    matched = r.get(0, 1) == "t";
    confirmed = r.get(0, 2) == "t";
  } else {
    // Spend the same bcrypt work for an unknown address, so that timing does
    // not tell which addresses have accounts.
    conn.exec("select extensions.crypt($1, extensions.gen_salt('bf', 10))", {password});
  }
  // Tested before confirmation, so only someone who knows the password learns that an address is
  // still unconfirmed.
  if (!matched) return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  if (!confirmed) return auth_error(res, 400, "email_not_confirmed", "Email not confirmed");
  nlohmann::json user;
  std::optional<std::pair<std::string, std::string>> session;
  bool ok = conn.transaction([&] {
    // The update comes before load_user so that the returned user already shows this sign-in time.
    if (!conn.exec("update auth.users set last_sign_in_at = now() where id = $1", {id}).ok()) return false;
    session = open_session(conn, id);
    auto u = load_user(conn, id);
    if (!session || !u) return false;
    user = *u;
    return true;
  });
  if (!ok) return auth_error(res, 500, "unexpected_failure", "Database error granting user");
  send_json(res, 200, session_body(ctx, req, user, session->first, session->second));
}

// Trades a refresh token for a new pair within the same session. The transaction's result only
// says whether it was committed, so the reason for a refusal travels in outcome.
void grant_refresh(Context &ctx, const httplib::Request &req, httplib::Response &res, const nlohmann::json &body) {
  std::string token = json_string(body, "refresh_token");
  if (token.empty()) return auth_error(res, 400, "validation_failed", "Refresh Token is required");
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.auth_role);
  // Starting at failed means that an early return which sets nothing else ends as a 500.
  enum class Outcome { ok, not_found, reused, failed } outcome = Outcome::failed;
  nlohmann::json user;
  std::string session_id, next;
  bool committed = conn.transaction([&] {
    // The row lock makes two requests with the same token take turns. Under PostgreSQL's default
    // isolation the second waits for the first to commit, then reads revoked as true and lands in
    // the reuse branch.
    auto r = conn.exec(
        "select id, user_id, session_id, revoked from auth.refresh_tokens where token_hash = $1 for update",
        {sha256_hex(token)});
    if (!r.ok()) return false;
    if (r.rows() != 1) {
      outcome = Outcome::not_found;
      return false;
    }
    std::string row_id = r.get(0, 0), user_id = r.get(0, 1);
    session_id = r.get(0, 2);
    if (r.get(0, 3) == "t") {
      // A rotated token came back: whoever holds it may have stolen it, so
      // the whole session ends.
      outcome = Outcome::reused;
      // This branch must commit, unlike the not_found one: returning false here would roll the
      // deletion back and leave the session alive.
      return conn.exec("delete from auth.sessions where id = $1", {session_id}).ok();
    }
    // The old token is marked and not deleted, so a later replay is still found and recognised as
    // reuse.
    if (!conn.exec("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1", {row_id}).ok())
      return false;
    next = random_token(32);
    if (!conn.exec("insert into auth.refresh_tokens (token_hash, user_id, session_id) values ($1, $2, $3)",
                   {sha256_hex(next), user_id, session_id})
             .ok())
      return false;
    // The result needs no check: a failed statement aborts the whole PostgreSQL transaction, so
    // the load_user that follows fails as well and the body returns false.
    conn.exec("update auth.sessions set updated_at = now() where id = $1", {session_id});
    auto u = load_user(conn, user_id);
    if (!u) return false;
    user = *u;
    outcome = Outcome::ok;
    return true;
  });
  // The commit can still fail after the body has set ok. The new token's digest is then not
  // stored, so the token must not be handed out.
  if (!committed && outcome == Outcome::ok) outcome = Outcome::failed;
  switch (outcome) {
    case Outcome::ok: return send_json(res, 200, session_body(ctx, req, user, session_id, next));
    case Outcome::not_found:
      return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    case Outcome::reused:
      return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    case Outcome::failed: return auth_error(res, 500, "unexpected_failure", "Database error refreshing token");
  }
}

// The grant type is a request parameter, while the credentials come in the JSON body. The body is
// checked first, so bad JSON is reported even when the grant type is unknown.
void handle_token(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  std::string grant = req.get_param_value("grant_type");
  if (grant == "password") return grant_password(ctx, req, res, body);
  if (grant == "refresh_token") return grant_refresh(ctx, req, res, body);
  auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

// The claims of the request's access token, or an error response written.
std::optional<nlohmann::json> require_token(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  auto token = bearer_token(req);
  // A client with nobody signed in may send the publishable key as its bearer token. It is no user
  // token, so it gets the same 401 as a missing one.
  if (!token || *token == ctx.settings.publishable_key) {
    auth_error(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    return std::nullopt;
  }
  auto v = jwt_verify(*token, ctx.settings.jwt_secret, unix_now());
  // jwt_verify returns either an error or the claims, and get_if gives null for the claims. The
  // failures share one status and code; just expiry gets its own text.
  if (auto *e = std::get_if<JwtError>(&v)) {
    auth_error(res, 403, "bad_jwt",
               *e == JwtError::expired ? "invalid JWT: unable to parse or verify signature, token has expired"
                                       : "invalid JWT: unable to parse or verify signature");
    return std::nullopt;
  }
  auto claims = std::get<nlohmann::json>(v);
  // Callers read both claims as strings without a check of their own. Whether they are UUIDs is
  // left to the casts in the SQL.
  if (!claims.contains("sub") || !claims["sub"].is_string() || !claims.contains("session_id") ||
      !claims["session_id"].is_string()) {
    auth_error(res, 403, "bad_jwt", "invalid JWT: missing sub or session_id claim");
    return std::nullopt;
  }
  return claims;
}

// Deletes session rows, and each of the three scopes is limited to the user named in the token. A
// repeated logout deletes nothing and still answers 204.
void handle_logout(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  auto claims = require_token(ctx, req, res);
  if (!claims) return;
  std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
  std::string sql;
  // The test on the second parameter is always true, since require_token guarantees a session id.
  // It is there because PostgreSQL rejects a call whose parameter count differs from the
  // statement's, and all three statements share one parameter list.
  if (scope == "global") sql = "delete from auth.sessions where user_id = $1::uuid and $2::text is not null";
  else if (scope == "local") sql = "delete from auth.sessions where user_id = $1::uuid and id = $2::uuid";
  else if (scope == "others") sql = "delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid";
  else return auth_error(res, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.auth_role);
  auto r = conn.exec(sql, {(*claims)["sub"].get<std::string>(), (*claims)["session_id"].get<std::string>()});
  if (!r.ok()) return auth_error(res, 500, "unexpected_failure", "Database error logging out");
  res.status = 204;
}

void handle_user(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  auto claims = require_token(ctx, req, res);
  if (!claims) return;
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.auth_role);
  // A signature stays valid until the token expires, so this lookup is what makes a logout take
  // effect here at once. Matching on user_id as well ties the session to the token's sub.
  auto s = conn.exec("select 1 from auth.sessions where id = $1::uuid and user_id = $2::uuid",
                     {(*claims)["session_id"].get<std::string>(), (*claims)["sub"].get<std::string>()});
  // A claim that is not a UUID makes the cast fail, so a failed query is answered as a bad token.
  if (!s.ok()) return auth_error(res, 403, "bad_jwt", "invalid JWT: bad claims");
  if (s.rows() != 1)
    return auth_error(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto user = load_user(conn, (*claims)["sub"].get<std::string>());
  if (!user) return auth_error(res, 404, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, *user);
}

}  // namespace

// The handlers keep a reference to ctx, so it must outlive the server.
void register_auth(httplib::Server &server, Context &ctx) {
  // Wraps a handler so that it runs only after check_api_key has returned true; a new route should
  // be registered through it too. The inner lambda copies fn, so it stays valid after this
  // function returns.
  auto guarded = [&ctx](void (*fn)(Context &, const httplib::Request &, httplib::Response &)) {
    return [&ctx, fn](const httplib::Request &req, httplib::Response &res) {
      if (!check_api_key(ctx, req, res)) return;
      fn(ctx, req, res);
    };
  };
  server.Post("/auth/v1/signup", guarded(handle_signup));
  server.Post("/auth/v1/token", guarded(handle_token));
  server.Post("/auth/v1/logout", guarded(handle_logout));
  server.Get("/auth/v1/user", guarded(handle_user));
}

}  // namespace hb
