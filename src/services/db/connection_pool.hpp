#pragma once
// A few SQLite connections to one database file, shared by the worker
// threads. Every connection is set up the same way (foreign keys, WAL,
// synchronous NORMAL, busy time-out) before it is handed out.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/result.hpp"
#include "services/db/statement_cache.hpp"

struct sqlite3;

namespace harmonela {

// One open connection and the statements prepared on it.
struct Connection {
  explicit Connection(sqlite3* handle) : db(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db;
  StatementCache statements;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // One connection is opened at once so that an unusable file fails here.
  static Result<std::shared_ptr<ConnectionPool>> open(std::filesystem::path file,
                                                     std::size_t max_connections);
  ~ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection for one call; it goes back to the pool when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return connection_->db; }
    StatementCache* statements() const { return &connection_->statements; }

   private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Waits while every connection is lent out and no more may be opened.
  // Fails once the pool is shut down.
  Result<Lease> acquire();

  // Waits for every lent connection to come back, then closes them all,
  // leaving the file and its journals as they are (no checkpoint on close),
  // so that the file can be moved away. Nothing is lent afterwards.
  void shut_down();

 private:
  ConnectionPool(std::filesystem::path file, std::size_t max_connections)
      : file_(std::move(file)), max_(max_connections) {}
  Result<std::unique_ptr<Connection>> connect();
  void release(std::unique_ptr<Connection> connection);

  const std::filesystem::path file_;
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  bool shut_ = false;
};

}  // namespace harmonela
