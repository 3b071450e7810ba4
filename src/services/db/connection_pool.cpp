#include "services/db/connection_pool.hpp"

#include <sqlite3.h>

#include "services/db/sql_guard.hpp"

namespace harmonela {
namespace {

// Long enough to ride out another connection's write (a migration, a burst of
// sync writes), short enough that a stuck writer surfaces as an error.
constexpr int kBusyTimeoutMs = 5000;

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return make_error(sqlite3_errmsg(db));
  return {};
}

}  // namespace

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::filesystem::path file,
                                                           std::size_t max_connections) {
  std::shared_ptr<ConnectionPool> pool(
      new ConnectionPool(std::move(file), max_connections ? max_connections : 1));
  auto first = pool->connect();
  if (!first) return first.error();
  pool->idle_.push_back(std::move(first.value()));
  pool->open_ = 1;
  return pool;
}

Connection::~Connection() {
  statements.clear();  // a connection with live statements would not close
  sqlite3_close_v2(db);
}

Result<std::unique_ptr<Connection>> ConnectionPool::connect() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return make_error(std::move(message));
  }
  if (auto guarded = confine_to_own_file(db); !guarded) {
    sqlite3_close_v2(db);
    return guarded.error();
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL keeps each autocommit write cheap (the sync writes one statement per
  // row) and lets reads run beside a write; NORMAL is durable across crashes
  // of the program, and a power cut can only lose the last commits, which the
  // next sync pulls again.
  for (const char* setup : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                            "PRAGMA synchronous = NORMAL"}) {
    if (auto r = exec(db, setup); !r) {
      sqlite3_close_v2(db);
      return r.error();
    }
  }
  // The pragma is silently ignored by a build without foreign keys; the
  // schema's cascades depend on it, so make sure it took.
  int enforced = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &enforced);
  if (!enforced) {
    sqlite3_close_v2(db);
    return make_error("foreign keys cannot be enabled on " + file_.string());
  }
  return std::make_unique<Connection>(db);
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return shut_ || !idle_.empty() || open_ < max_; });
  if (shut_) return make_error("database " + file_.string() + " closed");
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(connection));
  }
  ++open_;
  lock.unlock();
  auto connection = connect();
  if (!connection) {
    lock.lock();
    --open_;
    cv_.notify_all();
    return connection.error();
  }
  return Lease(shared_from_this(), std::move(connection.value()));
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  sqlite3* db = connection->db;
  // Every call is meant to commit on its own. A call that left a transaction
  // open would keep the write lock on a connection nobody owns, and every
  // other writer would then time out; undo it instead.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(connection));
  }
  // Everyone: a shut-down may be waiting for this one beside the borrowers.
  cv_.notify_all();
}

void ConnectionPool::shut_down() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(mu_);
    shut_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return idle_.size() == open_; });
    closing.swap(idle_);
    open_ = 0;
  }
  for (auto& connection : closing)
    sqlite3_db_config(connection->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

ConnectionPool::Lease::~Lease() {
  if (connection_) pool_->release(std::move(connection_));
}

}  // namespace harmonela
