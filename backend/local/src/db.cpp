/*
 * Wraps libpq so that results and connections free themselves and SQL errors come back as values.
 * A statement goes from for_role, which finds or opens the connection, through exec to a Result
 * that holds either rows or an error. Only a failed connection attempt throws.
 */
#include "db.hpp"

#include <map>
#include <memory>
#include <stdexcept>

namespace hb {

// Takes ownership of r. A null r counts as a failure, so callers need to test only ok().
Result::Result(PGresult *r) : res_(r) {
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  PgError e;
  auto field = [r](int code) -> std::optional<std::string> {
    const char *v = r ? PQresultErrorField(r, code) : nullptr;
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // Without an SQLSTATE from the server, the code falls back to 08000, the connection exception
  // class.
  e.sqlstate = field(PG_DIAG_SQLSTATE).value_or("08000");
  e.message = field(PG_DIAG_MESSAGE_PRIMARY).value_or(r ? PQresultErrorMessage(r) : "no result from the database");
  e.detail = field(PG_DIAG_MESSAGE_DETAIL);
  e.hint = field(PG_DIAG_MESSAGE_HINT);
  error = std::move(e);
}

Result::Result(Result &&o) noexcept : error(std::move(o.error)), res_(o.res_) { o.res_ = nullptr; }

Result &Result::operator=(Result &&o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = o.res_;
    error = std::move(o.error);
    o.res_ = nullptr;
  }
  return *this;
}

Result::~Result() {
  if (res_) PQclear(res_);
}

// Gives 0 after a failure, so a row count test alone never leads to reading a failed result.
int Result::rows() const { return res_ && ok() ? PQntuples(res_) : 0; }
bool Result::is_null(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
// SQL null reads as an empty string; is_null tells the two apart.
std::string Result::get(int row, int col) const {
  return std::string(PQgetvalue(res_, row, col), PQgetlength(res_, row, col));
}
long long Result::affected() const {
  const char *n = res_ ? PQcmdTuples(res_) : "";
  return *n ? std::stoll(n) : 0;
}

// The pool is per thread because a libpq connection must not be used by two threads at once; this
// also spares a lock.
Connection &Connection::for_role(const Settings &s, const std::string &role) {
  thread_local std::map<std::string, std::unique_ptr<Connection>> pool;
  auto &slot = pool[role];
  if (slot && PQstatus(slot->conn_) == CONNECTION_OK) return *slot;
  // Closes the broken connection, so references handed out for it earlier become invalid.
  slot.reset();
  std::string port = std::to_string(s.pg_port);
  const char *keys[] = {"host", "port", "dbname", "user", "application_name", "options", nullptr};
  const char *values[] = {s.pg_host.c_str(), port.c_str(), s.pg_database.c_str(), role.c_str(),
                          "harmonela_backend_local", "-c TimeZone=UTC", nullptr};
  PGconn *c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("database connection failed: " + msg);
  }
  slot.reset(new Connection(c));
  return *slot;
}

Result Connection::exec(const std::string &sql, const Params &params) {
  std::vector<const char *> values;
  values.reserve(params.size());
  // The pointers borrow from params, which outlives the call; an empty optional is sent as SQL
  // null.
  for (const auto &p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult *r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  return Result(r);
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

}  // namespace hb
