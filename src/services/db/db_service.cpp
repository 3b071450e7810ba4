/*
 * Opens SQLite databases by address, runs SQL on them and registers these operations as commands.
 * A database has to be loaded first: load checks the address, runs the migrations waiting for it
 * and only then puts its pool where the other calls find it. Each later call borrows a connection
 * from that pool and gives it back on return, whatever the outcome. The maps are guarded by mu_,
 * which is not held while SQL runs; loads take turns under load_mu_.
 */
#include "services/db/db_service.hpp"

#include <sqlite3.h>

#include <exception>
#include <system_error>

#include "lib/migrations.hpp"
#include "services/db/sql_values.hpp"

namespace harmonela {

DbService::DbService(std::filesystem::path config_dir, std::size_t max_connections)
    : config_dir_(std::move(config_dir)), max_connections_(max_connections) {}

void DbService::add_migrations(const std::string& address, std::vector<Migration> migrations) {
  std::lock_guard lock(mu_);
  auto& list = pending_[address];
  for (auto& m : migrations) list.push_back(std::move(m));
}

Result<std::filesystem::path> DbService::file_for(const std::string& address) const {
  static constexpr std::string_view kScheme = "sqlite:";
  auto invalid = [&] { return make_error("invalid connection url: " + address); };
  // The first seven characters are compared: "sqlite:app.db" gives app.db in the configuration
  // directory, while "sqlite:../app.db" is refused below.
  if (address.compare(0, kScheme.size(), kScheme) != 0) return invalid();
  std::string name = address.substr(kScheme.size());
  // Only a file directly in the configuration directory: no separators, no
  // parent steps, nothing SQLite would read as a special name.
  if (name.empty() || name == "." || name.find("..") != std::string::npos ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return invalid();
  return config_dir_ / name;
}

Result<std::string> DbService::load(const std::string& address) {
  auto file = file_for(address);
  if (!file) return file.error();

  // Held for the whole load, so two first loads of one address cannot both open it; the second
  // finds the pool and returns. mu_ is taken only for short steps, which leaves loaded databases
  // usable during a long migration.
  std::lock_guard load_lock(load_mu_);
  std::vector<Migration> migrations;
  bool has_migrations = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = failed_.find(address); it != failed_.end()) return it->second;
    if (pools_.count(address)) return address;
    if (auto it = pending_.find(address); it != pending_.end()) {
      migrations = std::move(it->second);
      pending_.erase(it);
      has_migrations = true;
    }
  }
  // The migrations have left pending_ by now, so a plain retry would open the database without
  // them; the stored error makes later loads fail the same way. A failure with none pending is not
  // stored and can be tried again.
  auto remember = [&](Error e) {
    if (has_migrations) {
      std::lock_guard lock(mu_);
      failed_[address] = e;
    }
    return e;
  };

  std::error_code ec;
  std::filesystem::create_directories(config_dir_, ec);
  if (ec) return remember(make_error("unable to create " + config_dir_.string() + ": " + ec.message()));

  auto pool = ConnectionPool::open(file.value(), max_connections_);
  if (!pool) return remember(pool.error());
  if (has_migrations) {
    auto lease = pool.value()->acquire();
    if (!lease) return remember(lease.error());
    if (auto r = run_migrations(lease.value().get(), std::move(migrations)); !r)
      return remember(r.error());
  }
  std::lock_guard lock(mu_);
  pools_[address] = std::move(pool.value());
  return address;
}

Result<ConnectionPool::Lease> DbService::connection(const std::string& address) {
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard lock(mu_);
    auto it = pools_.find(address);
    if (it == pools_.end()) return make_error("database " + address + " not loaded");
    // The copy keeps the pool alive while acquire waits without mu_, even if the database is
    // closed meanwhile.
    pool = it->second;
  }
  return pool->acquire();
}

Result<Json> DbService::execute(const std::string& address, const std::string& query,
                                const Json& values) {
  auto lease = connection(address);
  if (!lease) return lease.error();
  auto out = run_sql(lease.value().get(), query, values, false, lease.value().statements());
  if (!out) return out.error();
  return Json::array({out.value().rows_affected, out.value().last_insert_id});
}

Result<Json> DbService::select(const std::string& address, const std::string& query,
                               const Json& values) {
  auto lease = connection(address);
  if (!lease) return lease.error();
  auto out = run_sql(lease.value().get(), query, values, true, lease.value().statements());
  if (!out) return out.error();
  return std::move(out.value().rows);
}

Result<Json> DbService::execute_batch(const std::string& address, const Json& statements,
                                      BatchMode mode) {
  if (!statements.is_array()) return make_error("invalid args: `statements` must be a list");
  auto lease = connection(address);
  if (!lease) return lease.error();
  sqlite3* db = lease.value().get();
  // One commit for the whole list instead of one per statement: a sync of
  // thousands of rows otherwise spends most of its time committing. In the
  // default mode each statement still applies on its own and in order; a
  // failing one is undone by SQLite alone, and what came before it is
  // committed before the error is answered, so the rows written so far stay,
  // as with separate calls. An all-or-nothing batch is rolled back whole
  // instead, so a reader (or a process killed half-way) never sees part of it.
  bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (mode == BatchMode::all_or_nothing && !own_transaction)
    return make_error("a batch all-or-nothing precisa de uma transação própria");
  if (own_transaction) {
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // at a statement half-way through the list.
    if (auto begun = run_sql(db, "BEGIN IMMEDIATE", Json::array(), false, nullptr); !begun)
      return begun.error();
  }
  auto finish = [&]() -> Result<void> {
    // An error can make SQLite roll the transaction back by itself, as a full disk may; autocommit
    // is then on again and a COMMIT would fail.
    if (!own_transaction || sqlite3_get_autocommit(db) != 0) return {};
    // A COMMIT that fails as busy leaves the transaction open, so it is rolled back before the
    // connection returns to the pool.
    if (auto committed = run_sql(db, "COMMIT", Json::array(), false, nullptr); !committed) {
      (void)run_sql(db, "ROLLBACK", Json::array(), false, nullptr);
      return committed.error();
    }
    return {};
  };
  auto abandon = [&] {
    if (sqlite3_get_autocommit(db) == 0) (void)run_sql(db, "ROLLBACK", Json::array(), false, nullptr);
  };
  std::int64_t applied = 0;
  for (const auto& statement : statements) {
    // arg_string also refuses an entry that is not an object, so the lookups of `values` below run
    // on objects only; a missing `values` becomes an empty list.
    auto query = arg_string(statement, "query");
    Result<SqlOutcome> out = query ? run_sql(db, query.value(),
                                             statement.contains("values") ? statement["values"] : Json::array(),
                                             false, lease.value().statements())
                                   : Result<SqlOutcome>(query.error());
    if (!out) {
      // With three statements and the second failing, this mode undoes the first, while the
      // default commits it; the third runs in neither.
      if (mode == BatchMode::all_or_nothing) {
        abandon();
        return out.error();
      }
      // A failed commit is reported in place of the statement's error, since the earlier rows are
      // then lost as well.
      if (auto done = finish(); !done) return done.error();
      return out.error();
    }
    ++applied;
  }
  if (auto done = finish(); !done) return done.error();
  return Json(applied);
}

bool DbService::close(const std::string& address) {
  std::lock_guard lock(mu_);
  // Drops only the map's reference: calls under way hold their own and can finish. A migration
  // failure remembered by load is not cleared.
  return pools_.erase(address) > 0;
}

bool DbService::close_all() {
  std::lock_guard lock(mu_);
  bool any = !pools_.empty();
  pools_.clear();
  return any;
}

namespace {

// Handlers must answer with a value or an error text, never throw.
Handler guarded(std::function<Result<Json>(const Json&)> body) {
  // The dispatcher also catches exceptions but puts "internal error: " before the text; caught
  // here, the interface gets the plain message.
  return [body = std::move(body)](const Call& call) -> Result<Json> {
    try {
      return body(call.args);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
}

Json values_of(const Json& args) {
  auto it = args.find("values");
  return it == args.end() ? Json::array() : *it;
}

}  // namespace

void register_db_service(CommandRegistry& registry, ServiceContext& context) {
  // The handlers share ownership, so the service lives as long as one of them is registered.
  auto service = std::make_shared<DbService>(context.dirs.config);
  service->add_migrations(kCacheDatabase, cache_migrations());

  registry.begin_service("db");
  registry.add("db.load", guarded([service](const Json& args) -> Result<Json> {
                 auto db = arg_string(args, "db");
                 if (!db) return db.error();
                 auto r = service->load(db.value());
                 if (!r) return r.error();
                 return Json(r.value());
               }));
  using QueryOp = Result<Json> (DbService::*)(const std::string&, const std::string&, const Json&);
  auto query_handler = [service](QueryOp op) {
    return guarded([service, op](const Json& args) -> Result<Json> {
      auto db = arg_string(args, "db");
      if (!db) return db.error();
      auto query = arg_string(args, "query");
      if (!query) return query.error();
      return ((*service).*op)(db.value(), query.value(), values_of(args));
    });
  };
  registry.add("db.execute", query_handler(&DbService::execute));
  registry.add("db.select", query_handler(&DbService::select));
  registry.add("db.execute_batch", guarded([service](const Json& args) -> Result<Json> {
                 auto db = arg_string(args, "db");
                 if (!db) return db.error();
                 // `atomic: true` asks for all or nothing.
                 const Json atomic = args.value("atomic", Json());
                 // Missing and null both mean the default mode; a 1 or "true" is refused rather
                 // than quietly read as no.
                 if (!atomic.is_boolean() && !atomic.is_null())
                   return make_error("invalid args: `atomic` must be true or false");
                 auto mode = atomic == true ? DbService::BatchMode::all_or_nothing
                                            : DbService::BatchMode::keep_applied;
                 return service->execute_batch(
                     db.value(), args.contains("statements") ? args["statements"] : Json(), mode);
               }));
  // Without `db`, every loaded database is closed.
  registry.add("db.close", guarded([service](const Json& args) -> Result<Json> {
                 // Arguments that are not an object fall through to arg_string, which refuses
                 // them, so they cannot close everything.
                 if (args.is_object() && (!args.contains("db") || args["db"].is_null()))
                   return Json(service->close_all());
                 auto db = arg_string(args, "db");
                 if (!db) return db.error();
                 return Json(service->close(db.value()));
               }));
}

}  // namespace harmonela
