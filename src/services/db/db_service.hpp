#pragma once
// The database service: SQLite databases in the configuration directory,
// addressed as "sqlite:<file name>", with the schema migrations of the cache
// database run on its first load in a run.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/registry.hpp"
#include "runtime/result.hpp"
#include "runtime/service_context.hpp"
#include "services/db/connection_pool.hpp"
#include "services/db/migration.hpp"
#include "services/db/sql_values.hpp"

namespace harmonela {

class DbService {
 public:
  // Enough for reads to run beside the one write WAL allows at a time.
  static constexpr std::size_t kDefaultConnections = 4;

  explicit DbService(std::filesystem::path config_dir,
                     std::size_t max_connections = kDefaultConnections);

  // Migrations to run on the first load of `address` in this run. That load
  // consumes them whether it succeeds or not.
  void add_migrations(const std::string& address, std::vector<Migration> migrations);

  // "sqlite:NAME" -> config_dir/NAME. NAME must be a plain file name.
  Result<std::filesystem::path> file_for(const std::string& address) const;

  // Opens the database (creating the directory and the file when missing),
  // runs its pending migrations and answers the address. A load whose
  // migrations failed keeps failing with the same text for the whole run.
  Result<std::string> load(const std::string& address);
  // [rows affected, last inserted row id]
  Result<Json> execute(const std::string& address, const std::string& query, const Json& values);
  enum class BatchMode {
    keep_applied,    // a failure keeps the statements applied before it
    all_or_nothing,  // a failure rolls the whole batch back
  };
  // Runs [{query, values}, ...] in order on one connection inside one
  // transaction and stops at the first failure with its error. Whether what
  // came before a failure stays is the mode's choice. Answers how many were
  // applied.
  Result<Json> execute_batch(const std::string& address, const Json& statements,
                             BatchMode mode = BatchMode::keep_applied);
  // Rows as objects keyed by column name.
  Result<Json> select(const std::string& address, const std::string& query, const Json& values);
  // Whether a loaded database was closed. Calls already running finish first.
  bool close(const std::string& address);
  // Closes every loaded database; whether there was any.
  bool close_all();

 private:
  Result<ConnectionPool::Lease> connection(const std::string& address);

  const std::filesystem::path config_dir_;
  const std::size_t max_connections_;
  std::mutex load_mu_;  // one load at a time, so a second waits for the migrations
  std::mutex mu_;       // guards the maps below
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
  std::map<std::string, std::vector<Migration>> pending_;
  std::map<std::string, Error> failed_;
};

// Registers db.load, db.execute, db.select, db.close and db.execute_batch on a service over
// $APPCONFIG, with the cache migrations pending for "sqlite:harmonela.db".
void register_db_service(CommandRegistry& registry, ServiceContext& context);

}  // namespace harmonela
