#pragma once
// The database service: SQLite databases in the configuration directory,
// addressed as "sqlite:<file name>", with the schema migrations of the cache
// database run on its first load in a run. A database with migrations that
// SQLite finds damaged, on its load or on a later call, is set aside and made
// anew by them (see damage.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "services/db/damage.hpp"
#include "services/db/migration.hpp"
#include "services/db/sql_values.hpp"

namespace harmonela {

class DbService {
 public:
  // Enough for reads to run beside the one write WAL allows at a time.
  static constexpr std::size_t kDefaultConnections = 4;

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit DbService(std::filesystem::path config_dir,
                     std::size_t max_connections = kDefaultConnections,
                     Clock clock = std::chrono::system_clock::now);

  // Migrations to run on the first load of `address` in this run. That load
  // consumes them whether it succeeds or not; they are kept to make the
  // database anew should it be found damaged later in the run.
  void add_migrations(const std::string& address, std::vector<Migration> migrations);

  // "sqlite:NAME" -> config_dir/NAME. NAME must be a plain file name.
  Result<std::filesystem::path> file_for(const std::string& address) const;

  // Opens the database (creating the directory and the file when missing),
  // runs its pending migrations and answers the address. A load whose
  // migrations failed keeps failing with the same text for the whole run.
  // A damaged file is set aside and made anew; the call that found it (load
  // or not) answers kRebuiltNotice with the kept file's path, and so does
  // every later call until a load has answered it.
  Result<std::string> load(const std::string& address);
  // [rows affected, last inserted row id]
  Result<Json> execute(const std::string& address, const std::string& query, const Json& values);
  enum class BatchMode {
    keep_applied,    // a failure keeps the statements applied before it
    all_or_nothing,  // a failure rolls the whole batch back
  };
  // Runs [{query, values}, ...] in order on one connection inside one
  // transaction and stops at the first failure with its error. An item may
  // give `rows` (a list of value lists) instead of `values`: its statement
  // then runs once per row, in order, as that many items would. Whether what
  // came before a failure stays is the mode's choice. Answers how many
  // statements (rows) were applied.
  // An item may also be {"staged": handle}: the statements given earlier to
  // `stage_batch` run there, in their order. Every staged part a batch names
  // must be there before anything runs; the batch uses them up, whatever its
  // outcome.
  Result<Json> execute_batch(const std::string& address, const Json& statements,
                             BatchMode mode = BatchMode::keep_applied);
  // Keeps a part of a batch to come and answers its handle: the interface
  // sends a sync's rows table by table while its other reads go on, and the
  // batch that writes them all in one transaction then names the parts. A
  // part no batch has taken within kStagedLife is dropped.
  static constexpr std::chrono::seconds kStagedLife{120};
  Result<Json> stage_batch(Json statements);
  // Forgets a staged part (a sync that failed before its write); whether
  // there was one.
  bool drop_staged(std::uint64_t handle);
  enum class Opening {
    loaded_only,  // a database not loaded is an error
    // Opens it first as a load would, or waits for the load under way: the
    // start asks for its first read together with the cache's load, in
    // whichever order they arrive. A remade file's notice is answered, but
    // left for the load to take.
    opens,
  };
  // Rows as objects keyed by column name.
  Result<Json> select(const std::string& address, const std::string& query, const Json& values,
                      Opening opening = Opening::loaded_only);
  // Whether a loaded database was closed. Calls already running finish first.
  bool close(const std::string& address);
  // Closes every loaded database; whether there was any.
  bool close_all();

 private:
  // A load; `tells` whether this call takes a remade file's notice.
  Result<std::string> open(const std::string& address, bool tells);
  using Body = std::function<Result<Json>(ConnectionPool::Lease&, bool& damaged)>;
  // Runs `body` on a connection of the loaded database; when it reports the
  // file damaged, sets the file aside and answers the notice instead.
  Result<Json> on_connection(const std::string& address, const Body& body);
  Result<std::shared_ptr<ConnectionPool>> open_migrated(const std::filesystem::path& file,
                                                       std::vector<Migration> migrations);
  // Sets the damaged file aside and opens a new one, unless another instance
  // holds it. Called with load_mu_ held and no connection of the file lent
  // out by this caller. Answers the kept file's path.
  Result<std::filesystem::path> remake(const std::string& address,
                                       const std::filesystem::path& file);
  Error notice(const std::filesystem::path& kept) const;

  const std::filesystem::path config_dir_;
  const std::size_t max_connections_;
  const Clock clock_;
  std::mutex load_mu_;  // one load (or remaking) at a time, so a second waits for the migrations
  std::mutex mu_;       // guards the maps below
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;
  std::map<std::string, std::vector<Migration>> pending_;
  std::map<std::string, std::vector<Migration>> schemas_;  // every list given, for remaking
  std::map<std::string, std::unique_ptr<InstanceLock>> locks_;
  std::map<std::string, std::filesystem::path> unanswered_;  // remade, no load told yet
  std::map<std::string, Error> failed_;

  struct Staged {
    Json statements;
    std::chrono::system_clock::time_point at;
  };
  std::mutex staged_mu_;  // guards the two below
  std::uint64_t next_staged_ = 1;
  std::map<std::uint64_t, Staged> staged_;
};

// Registers db.load, db.execute, db.select, db.close, db.execute_batch, db.stage_batch and
// db.drop_staged on a service over
// $APPCONFIG, with the cache migrations pending for "sqlite:harmonela.db".
void register_db_service(CommandRegistry& registry, ServiceContext& context);

}  // namespace harmonela
