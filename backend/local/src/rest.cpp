// rest/v1/<table> and rest/v1/rpc/<function>: each request is one transaction
// run as the role of its token, with the token's claims set for the
// transaction, so that row-level security sees the same user as in production.
#include <chrono>
#include <functional>

#include "db.hpp"
#include "jwt.hpp"
#include "server.hpp"
#include "sql_builder.hpp"

namespace hb {

namespace {

// The role is what the transaction switches to; the payload is handed to the database whole, as
// the claims that policies can read.
struct Claims {
  std::string role;
  nlohmann::json payload;
};

// The request's role and claims: the publishable key (or no token) is `anon`;
// anything else must be a valid token of ours naming a request role.
std::variant<Claims, ApiError> claims_of(const Context &ctx, const httplib::Request &req) {
  auto token = bearer_token(req);
  if (!token || *token == ctx.settings.publishable_key) return Claims{"anon", {{"role", "anon"}}};
  auto v = jwt_verify(*token, ctx.settings.jwt_secret, unix_now());
  if (auto *err = std::get_if<JwtError>(&v)) {
    // Expiry has its own code, so a client can tell it from a bad token; the other verification
    // errors share one answer.
    if (*err == JwtError::expired) return ApiError{401, "PGRST303", "JWT expired", std::nullopt, std::nullopt};
    return ApiError{401, "PGRST301", "JWSError JWSInvalidSignature", std::nullopt, std::nullopt};
  }
  auto payload = std::get<nlohmann::json>(v);
  // A missing or non-string role becomes empty and fails the check below. That fixed list keeps a
  // signed token from switching the transaction to some other database role.
  std::string role = payload.contains("role") && payload["role"].is_string() ? payload["role"].get<std::string>() : "";
  if (role != "anon" && role != "authenticated" && role != "service_role")
    return ApiError{401, "PGRST301", "the token names no request role", std::nullopt, std::nullopt};
  return Claims{role, payload};
}

void send_error(httplib::Response &res, const ApiError &e) { send_json(res, e.status, e.body()); }

// The SQLSTATE serves as the error code of the answer. The status is chosen from it together with
// whether the caller is anonymous.
ApiError from_pg(const PgError &e, bool anonymous) {
  return {status_for_sqlstate(e.sqlstate, anonymous), e.sqlstate, e.message, e.detail, e.hint};
}

struct Preferences {
  bool representation = false;
  bool count = false;  // count=exact (planned and estimated are answered exactly too)
};

// Collects the preferences from every Prefer header and every comma-separated item in them.
// Unknown items are ignored, and the last "return=" item wins.
Preferences preferences(const httplib::Request &req) {
  Preferences p;
  auto range = req.headers.equal_range("Prefer");
  for (auto it = range.first; it != range.second; ++it) {
    std::string v = it->second;
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string item = v.substr(start, comma - start);
      start = comma + 1;
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == "return=representation") p.representation = true;
      else if (item == "return=minimal" || item == "return=headers-only") p.representation = false;
      else if (item == "count=exact" || item == "count=planned" || item == "count=estimated") p.count = true;
    }
  }
  return p;
}

// A substring test, so the media type is also found among several or with parameters after it.
bool wants_single(const httplib::Request &req) {
  return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// Sets the role and claims of the transaction; both values are parameters.
std::optional<PgError> enter_role(Connection &conn, const Claims &c, const httplib::Request &req) {
  // A token without a string `sub` sets an empty user id rather than failing.
  std::string sub = c.payload.contains("sub") && c.payload["sub"].is_string() ? c.payload["sub"].get<std::string>() : "";
  // The third argument of set_config makes each setting local to the current transaction. This
  // must therefore run inside the transaction that runs the statement, and the role and claims are
  // gone when it ends, so the next request on the connection does not inherit them.
  auto r = conn.exec(
      "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
      "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true), "
      "set_config('request.method', $4, true), set_config('request.path', $5, true)",
      {c.role, c.payload.dump(), sub, req.method, req.path});
  if (!r.ok()) return r.error;
  return std::nullopt;
}

// Decoding turns %00 into a NUL byte, which PostgreSQL text cannot hold; handle_table refuses such
// a query before any SQL is built.
bool has_nul(const std::vector<std::pair<std::string, std::string>> &q) {
  for (const auto &[k, v] : q)
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) return true;
  return false;
}

// Runs `st` in one transaction as the request's role; `inspect` reads the
// result and may refuse it (the transaction is then rolled back).
std::optional<ApiError> execute(Context &ctx, const httplib::Request &req, const Claims &claims, const Statement &st,
                                const std::function<std::optional<ApiError>(const Result &)> &inspect) {
  // The connection belongs to the configured REST role; enter_role then switches to the request's
  // role for this transaction.
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.rest_role);
  bool anonymous = claims.role == "anon";
  std::optional<ApiError> failure;
  // Function calls are routed as POST only, so they run in a transaction that may write.
  bool read_only = req.method == "GET" || req.method == "HEAD";
  std::optional<PgError> txn_error;
  // The body returns false to roll back and true to commit. `failure` carries the reason out of
  // the lambda, since the return value alone cannot.
  conn.transaction(
      [&] {
        // The role has to be in place before the statement, or it would run with the rights of the
        // connection's own role.
        if (auto e = enter_role(conn, claims, req)) {
          failure = from_pg(*e, anonymous);
          return false;
        }
        auto r = conn.exec(st.sql, st.params);
        if (!r.ok()) {
          failure = from_pg(*r.error, anonymous);
          return false;
        }
        // The result is inspected before the commit, so a refusal here still undoes a write.
        failure = inspect(r);
        return !failure;
      },
      read_only, &txn_error);
  // An error of the transaction itself is reported only when the body left none, so the first
  // cause reaches the client.
  if (!failure && txn_error) failure = from_pg(*txn_error, anonymous);
  return failure;
}

// Runs a built statement for a table request and writes the response.
void run_table(Context &ctx, const httplib::Request &req, httplib::Response &res, const Claims &claims,
               const Statement &st, int ok_status, bool single) {
  std::string body;
  long long count = 0;
  auto failure = execute(ctx, req, claims, st, [&](const Result &r) -> std::optional<ApiError> {
    // A statement that yields rows answers with one row: the JSON array in column 0 and the number
    // of its elements in column 1. Other statements only have an affected-row count.
    if (st.yields_rows) {
      body = r.get(0, 0);
      count = std::stoll(r.get(0, 1));
    } else {
      count = r.affected();
    }
    // A single row was asked for: anything else is refused, and a write undone.
    if (single && count != 1)
      return ApiError{406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                      "The result contains " + std::to_string(count) + " rows", std::nullopt};
    return std::nullopt;
  });
  if (failure) return send_error(res, *failure);
  if (!st.yields_rows) {
    // Without a body, the 200 of PATCH and DELETE becomes 204, while the 201 of POST stays.
    res.status = ok_status == 200 ? 204 : ok_status;
    res.set_header("Content-Range", "*/" + std::to_string(count));
    return;
  }
  // The body is an array even for one row, so its element is unwrapped. The check inside the
  // transaction has already ensured that there is exactly one.
  if (single) {
    auto rows = nlohmann::json::parse(body);
    return send_json(res, ok_status, rows.at(0).dump());
  }
  res.set_header("Content-Range", content_range(0, count, std::nullopt));
  send_json(res, ok_status, body);
}

// A read answers a page: the rows of its limit and offset, at most
// `max_rows` of them, with the page's place (and the
// number of matching rows when asked) in `Content-Range`, as hosted.
void run_read(Context &ctx, const httplib::Request &req, httplib::Response &res, const Claims &claims,
              const Catalog &cat, TableRequest treq, bool single) {
  // A `Range` header never gets here: the HTTP library answers 416 to any
  // but a byte range before routing. The official client pages by limit and
  // offset.
  RowRange asked{treq.offset.value_or(0), treq.limit};
  // For a single object the cap is left off (0), so the row check counts what the caller's own
  // limit lets through.
  RowRange page = cap_rows(asked, single ? 0 : ctx.settings.max_rows);
  treq.offset = page.offset ? std::optional<long long>(page.offset) : std::nullopt;
  treq.limit = page.limit;
  // A single object carries no Content-Range here, so its total is not counted.
  treq.count_total = preferences(req).count && !single;
  auto built = build_read(cat, treq);
  if (auto *e = std::get_if<ApiError>(&built)) return send_error(res, *e);
  const auto &st = std::get<Statement>(built);

  std::string body;
  long long rows = 0;
  std::optional<long long> total;
  auto failure = execute(ctx, req, claims, st, [&](const Result &r) -> std::optional<ApiError> {
    body = r.get(0, 0);
    rows = std::stoll(r.get(0, 1));
    // The total travels in column 2 of the page's row and can be null; `total` then stays unset
    // and is counted separately below.
    if (st.counts_total && !r.is_null(0, 2)) total = std::stoll(r.get(0, 2));
    if (single && rows != 1)
      return ApiError{406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                      "The result contains " + std::to_string(rows) + " rows", std::nullopt};
    return std::nullopt;
  });
  if (failure) return send_error(res, *failure);
  if (single) return send_json(res, 200, nlohmann::json::parse(body).at(0).dump());
  if (st.counts_total && !total) {
    // An empty page counts nothing by itself: count the matching rows apart.
    TableRequest whole = treq;
    // Without offset and limit the same filters match the whole set, and column 1 of that read is
    // the total. This is a second transaction, again under the request's role.
    whole.offset.reset();
    whole.limit.reset();
    whole.count_total = false;
    auto counted = build_read(cat, whole);
    if (auto *e = std::get_if<ApiError>(&counted)) return send_error(res, *e);
    failure = execute(ctx, req, claims, std::get<Statement>(counted), [&](const Result &r) -> std::optional<ApiError> {
      total = std::stoll(r.get(0, 1));
      return std::nullopt;
    });
    if (failure) return send_error(res, *failure);
  }
  if (total && page.offset > *total)
    return send_error(res, {416, "PGRST103", "Requested range not satisfiable",
                            "An offset of " + std::to_string(page.offset) + " was requested, but there are only " +
                                std::to_string(*total) + " rows.",
                            std::nullopt});
  res.set_header("Content-Range", content_range(page.offset, rows, total));
  // Part of the matching rows: 206, as hosted, when their number is known.
  send_json(res, total && rows > 0 && rows < *total ? 206 : 200, body);
}

void handle_table(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  // A false return means that the 401 has already been written.
  if (!check_api_key(ctx, req, res)) return;
  auto claims = claims_of(ctx, req);
  if (auto *e = std::get_if<ApiError>(&claims)) return send_error(res, *e);
  // The query is read from the raw target, so repeated keys and their order reach the parser.
  auto query = parse_query(raw_query(req));
  if (has_nul(query)) return send_error(res, {400, "PGRST100", "NUL bytes are not allowed", std::nullopt, std::nullopt});
  std::string table = url_decode(req.matches[1].str());
  auto parsed = parse_table_request(table, query);
  if (auto *e = std::get_if<ApiError>(&parsed)) return send_error(res, *e);
  auto treq = std::get<TableRequest>(parsed);
  treq.return_representation = preferences(req).representation;
  bool single = wants_single(req);

  nlohmann::json body;
  if (req.method == "POST" || req.method == "PATCH") {
    // The last argument turns exceptions off, so malformed JSON gives a discarded value to test
    // for. An empty body counts as an empty object.
    body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded())
      return send_error(res, {400, "PGRST102", "Empty or invalid json", std::nullopt, std::nullopt});
  }
  // Kept as a closure because the same request may have to be built twice, against the cached
  // catalog and a refreshed one.
  auto build = [&](const Catalog &cat) -> Built {
    if (req.method == "GET" || req.method == "HEAD") return build_read(cat, treq);
    if (req.method == "POST") return build_insert(cat, treq, body);
    if (req.method == "PATCH") return build_update(cat, treq, body);
    return build_delete(cat, treq);
  };
  // These codes stand for an unknown table, relationship or column, which may only mean that the
  // schema changed after the catalog was loaded.
  auto stale = [](const Built &b) {
    auto *e = std::get_if<ApiError>(&b);
    return e && (e->code == "PGRST205" || e->code == "PGRST200" || e->code == "42703");
  };
  auto catalog = ctx.schema.get();
  auto built = build(*catalog);
  // One retry, with `catalog` replaced as well, so that run_read below builds from the same
  // catalog that passed here.
  if (stale(built)) built = build(*(catalog = ctx.schema.refresh()));
  if (auto *e = std::get_if<ApiError>(&built)) return send_error(res, *e);
  // For a read the statement built above serves only to find errors; run_read builds it again once
  // the page and count are settled.
  if (req.method == "GET" || req.method == "HEAD")
    return run_read(ctx, req, res, std::get<Claims>(claims), *catalog, treq, single);
  int ok_status = req.method == "POST" ? 201 : 200;
  run_table(ctx, req, res, std::get<Claims>(claims), std::get<Statement>(built), ok_status, single);
}

void handle_rpc(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  if (!check_api_key(ctx, req, res)) return;
  auto claims_v = claims_of(ctx, req);
  if (auto *e = std::get_if<ApiError>(&claims_v)) return send_error(res, *e);
  const auto &claims = std::get<Claims>(claims_v);
  std::string name = url_decode(req.matches[1].str());
  auto args = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (args.is_discarded())
    return send_error(res, {400, "PGRST102", "Empty or invalid json", std::nullopt, std::nullopt});
  // The catalog may predate a newly created function, so an unknown function (PGRST202) is looked
  // up once more after a refresh.
  auto built = build_rpc(*ctx.schema.get(), name, args);
  if (auto *e = std::get_if<ApiError>(&built); e && e->code == "PGRST202")
    built = build_rpc(*ctx.schema.refresh(), name, args);
  if (auto *e = std::get_if<ApiError>(&built)) return send_error(res, *e);
  const auto &st = std::get<Statement>(built);

  std::optional<std::string> body;
  auto failure = execute(ctx, req, claims, st, [&](const Result &r) -> std::optional<ApiError> {
    // An SQL null leaves `body` unset and is answered as the JSON text "null".
    if (!r.is_null(0, 0)) body = r.get(0, 0);
    return std::nullopt;
  });
  if (failure) return send_error(res, *failure);
  // The function has already run and committed by now; only the answer is empty.
  if (st.returns_void) {
    res.status = 204;
    return;
  }
  send_json(res, 200, body.value_or("null"));
}

}  // namespace

// The handlers keep a reference to `ctx`, so it must outlive the server. GET routes also serve
// HEAD in cpp-httplib, which is why the handlers test for both.
void register_rest(httplib::Server &server, Context &ctx) {
  auto table = [&ctx](const httplib::Request &req, httplib::Response &res) { handle_table(ctx, req, res); };
  auto rpc = [&ctx](const httplib::Request &req, httplib::Response &res) { handle_rpc(ctx, req, res); };
  server.Post(R"(/rest/v1/rpc/([^/]+))", rpc);
  // "[^/]+" cannot span a slash, so this pattern does not catch the rpc addresses.
  const char *path = R"(/rest/v1/([^/]+))";
  server.Get(path, table);
  server.Post(path, table);
  server.Patch(path, table);
  server.Delete(path, table);
}

}  // namespace hb
