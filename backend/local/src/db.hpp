// A thin libpq layer: one connection per worker thread and login role, text
// parameters always bound (never spliced into the statement).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "settings.hpp"

namespace hb {

struct PgError {
  std::string sqlstate;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult *r);
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  Result(Result &&o) noexcept;
  Result &operator=(Result &&o) noexcept;
  ~Result();

  bool ok() const { return !error; }
  std::optional<PgError> error;
  int rows() const;
  bool is_null(int row, int col) const;
  std::string get(int row, int col) const;
  long long affected() const;  // rows touched by an insert, update or delete

 private:
  PGresult *res_ = nullptr;
};

using Params = std::vector<std::optional<std::string>>;

class Connection {
 public:
  // The calling thread's connection for `role`, reconnecting when it broke.
  static Connection &for_role(const Settings &s, const std::string &role);

  Result exec(const std::string &sql, const Params &params = {});

  // Runs `body` inside begin … commit; rolls back when it returns false or
  // throws. True when committed; a failed begin or commit (a deferred
  // constraint, a serialisation failure) is reported through `failure`.
  template <class F>
  bool transaction(F &&body, bool read_only = false, std::optional<PgError> *failure = nullptr) {
    auto b = exec(read_only ? "begin read only" : "begin");
    if (!b.ok()) {
      if (failure) *failure = b.error;
      return false;
    }
    bool keep = false;
    try {
      keep = body();
    } catch (...) {
      exec("rollback");
      throw;
    }
    if (!keep) {
      exec("rollback");
      return false;
    }
    auto c = exec("commit");
    if (!c.ok() && failure) *failure = c.error;
    return c.ok();
  }

  ~Connection();

 private:
  explicit Connection(PGconn *c) : conn_(c) {}
  PGconn *conn_;
};

}  // namespace hb
