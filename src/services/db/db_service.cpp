#include "services/db/db_service.hpp"

#include <sqlite3.h>

#include <exception>
#include <system_error>

#include "lib/migrations.hpp"
#include "services/db/sql_values.hpp"

namespace harmonela {

DbService::DbService(std::filesystem::path config_dir, std::size_t max_connections, Clock clock)
    : config_dir_(std::move(config_dir)), max_connections_(max_connections), clock_(std::move(clock)) {}

void DbService::add_migrations(const std::string& address, std::vector<Migration> migrations) {
  std::lock_guard lock(mu_);
  auto& list = pending_[address];
  auto& schema = schemas_[address];
  for (auto& m : migrations) {
    schema.push_back(m);
    list.push_back(std::move(m));
  }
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

Error DbService::notice(const std::filesystem::path& kept) const {
  return make_error(kRebuiltNotice + kept.string());
}

Result<std::shared_ptr<ConnectionPool>> DbService::open_migrated(
    const std::filesystem::path& file, std::vector<Migration> migrations) {
  auto pool = ConnectionPool::open(file, max_connections_);
  if (!pool) return pool.error();
  if (!migrations.empty()) {
    auto lease = pool.value()->acquire();
    if (!lease) return lease.error();
    if (auto r = run_migrations(lease.value().get(), std::move(migrations)); !r) return r.error();
  }
  return pool;
}

Result<std::filesystem::path> DbService::remake(const std::string& address,
                                                const std::filesystem::path& file) {
  std::vector<Migration> schema;
  InstanceLock* lock = nullptr;
  std::shared_ptr<ConnectionPool> old;
  {
    std::lock_guard guard(mu_);
    auto it = schemas_.find(address);
    auto held = locks_.find(address);
    // Only a database that its migrations can make again, and only with the
    // lock that tells whether another instance uses it.
    if (it == schemas_.end() || held == locks_.end()) return make_error("sem migrações");
    schema = it->second;
    lock = held->second.get();
  }
  if (!lock->try_alone()) return make_error("em uso por outra instância");
  {
    std::lock_guard guard(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) old = it->second;
  }
  // Every connection of this run closed first: one left open would go on
  // writing into the file that is moved away. The pool stays in place, shut,
  // so that calls meanwhile wait for the outcome instead of finding none.
  if (old) old->shut_down();
  Result<std::shared_ptr<ConnectionPool>> pool = make_error("");
  auto kept = set_aside(file, clock_());
  if (kept) pool = open_migrated(file, std::move(schema));
  lock->share();
  std::lock_guard guard(mu_);
  if (!kept || !pool) {
    if (auto it = pools_.find(address); it != pools_.end() && it->second == old) pools_.erase(it);
    return kept ? pool.error() : kept.error();
  }
  // Together, so that no call reaches the new file before it is told.
  pools_[address] = std::move(pool.value());
  unanswered_[address] = kept.value();
  return kept;
}

Result<std::string> DbService::load(const std::string& address) { return open(address, true); }

Result<std::string> DbService::open(const std::string& address, bool tells) {
  auto file = file_for(address);
  if (!file) return file.error();

  std::lock_guard load_lock(load_mu_);
  std::vector<Migration> migrations;
  bool has_migrations = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = failed_.find(address); it != failed_.end()) return it->second;
    if (auto it = unanswered_.find(address); it != unanswered_.end()) {
      Error told = notice(it->second);
      if (tells) unanswered_.erase(it);
      return told;
    }
    if (pools_.count(address)) return address;
    if (auto it = pending_.find(address); it != pending_.end()) {
      migrations = std::move(it->second);
      pending_.erase(it);
      has_migrations = true;
    }
  }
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

  if (has_migrations) {
    // Held for the whole run: while it is, no other instance sets the file aside.
    auto lock = std::make_unique<InstanceLock>();
    if (auto held = lock->hold(file.value()); !held) return remember(held.error());
    std::lock_guard guard(mu_);
    locks_[address] = std::move(lock);
  }

  auto pool = open_migrated(file.value(), std::move(migrations));
  if (!pool) {
    // Asked only now that the file failed, so a sound start pays nothing for it.
    if (!has_migrations || !looks_damaged(file.value())) return remember(pool.error());
    auto kept = remake(address, file.value());
    if (!kept) return remember(pool.error());
    if (tells) {
      std::lock_guard lock(mu_);
      unanswered_.erase(address);  // told right here
    }
    return notice(kept.value());
  }
  std::lock_guard lock(mu_);
  pools_[address] = std::move(pool.value());
  return address;
}

Result<Json> DbService::on_connection(const std::string& address, const Body& body) {
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard lock(mu_);
    if (auto it = unanswered_.find(address); it != unanswered_.end()) return notice(it->second);
    auto it = pools_.find(address);
    if (it == pools_.end()) return make_error("database " + address + " not loaded");
    pool = it->second;
  }
  bool damaged = false;
  bool shut_out = false;  // the pool was shut down under this call
  Result<Json> out = [&]() -> Result<Json> {
    auto lease = pool->acquire();
    if (!lease) {
      shut_out = true;
      return lease.error();
    }
    return body(lease.value(), damaged);
  }();
  if (out || !(damaged || shut_out)) return out;

  // Waits for a remaking under way, so that this call answers as the others.
  std::lock_guard load_lock(load_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = unanswered_.find(address); it != unanswered_.end()) return notice(it->second);
    auto it = pools_.find(address);
    if (!damaged || it == pools_.end() || it->second != pool) return out;
  }
  pool.reset();
  auto file = file_for(address);
  if (!file) return out;
  auto kept = remake(address, file.value());
  if (!kept) {
    // Set aside but not made anew: the database is unusable for the run.
    std::lock_guard lock(mu_);
    if (!pools_.count(address) && !failed_.count(address)) failed_[address] = kept.error();
    return out;
  }
  return notice(kept.value());
}

Result<Json> DbService::execute(const std::string& address, const std::string& query,
                                const Json& values) {
  return on_connection(address, [&](ConnectionPool::Lease& lease, bool& damaged) -> Result<Json> {
    auto out = run_sql(lease.get(), query, values, false, lease.statements());
    if (!out) {
      damaged = failed_on_damage(lease.get());
      return out.error();
    }
    return Json::array({out.value().rows_affected, out.value().last_insert_id});
  });
}

Result<Json> DbService::select(const std::string& address, const std::string& query,
                               const Json& values, Opening opening) {
  // Behind load_mu_, so it runs after a load already under way, or is the load.
  if (opening == Opening::opens)
    if (auto opened = open(address, false); !opened) return opened.error();
  return on_connection(address, [&](ConnectionPool::Lease& lease, bool& damaged) -> Result<Json> {
    auto out = run_sql(lease.get(), query, values, true, lease.statements());
    if (!out) {
      damaged = failed_on_damage(lease.get());
      return out.error();
    }
    return std::move(out.value().rows);
  });
}

Result<Json> DbService::stage_batch(Json statements) {
  if (!statements.is_array()) return make_error("invalid args: `statements` must be a list");
  const auto now = clock_();
  std::lock_guard lock(staged_mu_);
  // A page that went away between its parts and its batch leaves them here.
  std::erase_if(staged_, [&](const auto& entry) { return now - entry.second.at > kStagedLife; });
  const std::uint64_t handle = next_staged_++;
  staged_.emplace(handle, Staged{std::move(statements), now});
  return Json(handle);
}

bool DbService::drop_staged(std::uint64_t handle) {
  std::lock_guard lock(staged_mu_);
  return staged_.erase(handle) > 0;
}

Result<Json> DbService::execute_batch(const std::string& address, const Json& statements,
                                      BatchMode mode) {
  if (!statements.is_array()) return make_error("invalid args: `statements` must be a list");
  // The staged parts it names, taken before anything runs: a batch missing
  // one writes nothing.
  std::map<std::uint64_t, Json> parts;
  {
    std::lock_guard lock(staged_mu_);
    for (const auto& statement : statements) {
      const auto ref = statement.is_object() ? statement.find("staged") : statement.end();
      if (ref == statement.end()) continue;
      auto it = ref->is_number_unsigned() ? staged_.find(ref->get<std::uint64_t>()) : staged_.end();
      if (it == staged_.end()) return make_error("unknown staged part: " + ref->dump());
      parts.emplace(it->first, std::move(it->second.statements));
      staged_.erase(it);
    }
  }
  return on_connection(address, [&](ConnectionPool::Lease& lease, bool& damaged) -> Result<Json> {
    sqlite3* db = lease.get();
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
    // Read before the rollback or commit that follows a failure resets it.
    auto failed = [&](Error e) {
      damaged = damaged || failed_on_damage(db);
      return e;
    };
    if (own_transaction) {
      if (auto begun = run_sql(db, "BEGIN IMMEDIATE", Json::array(), false, nullptr); !begun)
        return failed(begun.error());
    }
    auto finish = [&]() -> Result<void> {
      if (!own_transaction || sqlite3_get_autocommit(db) != 0) return {};
      if (auto committed = run_sql(db, "COMMIT", Json::array(), false, nullptr); !committed) {
        Error e = failed(committed.error());
        (void)run_sql(db, "ROLLBACK", Json::array(), false, nullptr);
        return e;
      }
      return {};
    };
    auto abandon = [&] {
      if (sqlite3_get_autocommit(db) == 0) (void)run_sql(db, "ROLLBACK", Json::array(), false, nullptr);
    };
    std::int64_t applied = 0;
    auto stop = [&](Error e) -> Result<Json> {
      e = failed(std::move(e));
      if (mode == BatchMode::all_or_nothing) {
        abandon();
        return e;
      }
      if (auto done = finish(); !done) return done.error();
      return e;
    };
    static const Json kNoValues = Json::array();
    // One item: a statement with its values, or with `rows`.
    auto apply = [&](const Json& statement) -> Result<void> {
      auto query = arg_string(statement, "query");
      if (!query) return query.error();
      // The text once for many rows: a sync sends thousands of rows of a few
      // statements, and the repeated text was most of its message.
      const auto rows = statement.find("rows");
      if (rows != statement.end()) {
        if (statement.contains("values"))
          return make_error("invalid args: a statement takes `values` or `rows`, not both");
        if (!rows->is_array()) return make_error("invalid args: `rows` must be a list");
        for (const auto& values : *rows) {
          if (auto out = run_sql(db, query.value(), values, false, lease.statements()); !out) return out.error();
          ++applied;
        }
        return {};
      }
      const auto values = statement.find("values");
      if (auto out = run_sql(db, query.value(), values != statement.end() ? *values : kNoValues, false,
                             lease.statements());
          !out)
        return out.error();
      ++applied;
      return {};
    };
    for (const auto& statement : statements) {
      const auto ref = statement.is_object() ? statement.find("staged") : statement.end();
      if (ref == statement.end()) {
        if (auto done = apply(statement); !done) return stop(done.error());
        continue;
      }
      const Json& part = parts.at(ref->get<std::uint64_t>());
      if (!part.is_array()) return stop(make_error("invalid args: `statements` must be a list"));
      for (const auto& inner : part) {
        if (inner.is_object() && inner.contains("staged"))
          return stop(make_error("invalid args: a staged part names no other"));
        if (auto done = apply(inner); !done) return stop(done.error());
      }
    }
    if (auto done = finish(); !done) return done.error();
    return Json(applied);
  });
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
  using QueryBody = std::function<Result<Json>(const std::string& db, const std::string& query,
                                                const Json& args)>;
  auto query_handler = [](QueryBody body) {
    return guarded([body = std::move(body)](const Json& args) -> Result<Json> {
      auto db = arg_string(args, "db");
      if (!db) return db.error();
      auto query = arg_string(args, "query");
      if (!query) return query.error();
      return body(db.value(), query.value(), args);
    });
  };
  registry.add("db.execute", query_handler([service](const std::string& db, const std::string& query,
                                                     const Json& args) {
                 return service->execute(db, query, values_of(args));
               }));
  registry.add("db.select", query_handler([service](const std::string& db, const std::string& query,
                                                    const Json& args) -> Result<Json> {
                 // `load: true` (the start's first read only) opens the database first.
                 const Json load = args.value("load", Json());
                 if (!load.is_boolean() && !load.is_null())
                   return make_error("invalid args: `load` must be true or false");
                 return service->select(db, query, values_of(args),
                                        load == true ? DbService::Opening::opens
                                                     : DbService::Opening::loaded_only);
               }));
  registry.add("db.execute_batch", guarded([service](const Json& args) -> Result<Json> {
                 auto db = arg_string(args, "db");
                 if (!db) return db.error();
                 // `atomic: true` asks for all or nothing.
                 const Json atomic = args.value("atomic", Json());
                 if (!atomic.is_boolean() && !atomic.is_null())
                   return make_error("invalid args: `atomic` must be true or false");
                 auto mode = atomic == true ? DbService::BatchMode::all_or_nothing
                                            : DbService::BatchMode::keep_applied;
                 // By reference: a sync's batch holds thousands of rows.
                 static const Json missing;
                 const auto it = args.find("statements");
                 return service->execute_batch(db.value(), it == args.end() ? missing : *it, mode);
               }));
  registry.add("db.stage_batch", guarded([service](const Json& args) -> Result<Json> {
                 static const Json missing;
                 const auto it = args.find("statements");
                 return service->stage_batch(it == args.end() ? missing : *it);
               }));
  registry.add("db.drop_staged", guarded([service](const Json& args) -> Result<Json> {
                 auto handle = arg_int(args, "staged");
                 if (!handle || handle.value() < 0) return make_error("invalid args: `staged` must be a handle");
                 return Json(service->drop_staged(static_cast<std::uint64_t>(handle.value())));
               }));
  // Without `db`, every loaded database is closed.
  registry.add("db.close", guarded([service](const Json& args) -> Result<Json> {
                 if (args.is_object() && (!args.contains("db") || args["db"].is_null()))
                   return Json(service->close_all());
                 auto db = arg_string(args, "db");
                 if (!db) return db.error();
                 return Json(service->close(db.value()));
               }));
}

}  // namespace harmonela
