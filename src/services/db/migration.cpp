/*
 * Brings an SQLite database up to date from a list of migrations and keeps one row for each
 * applied version. run_migrations first creates the table, then refuses to go on if a row is
 * marked unfinished or names a version absent from the list, and only then walks the list in
 * version order. A version already recorded has its stored digest compared with the one
 * make_migration computed; a new one goes through apply, which commits the SQL and its row
 * together. SQLite failures come back as error results carrying SQLite's message.
 */
#include "services/db/migration.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

namespace harmonela {

Sha384 sha384(std::string_view data) {
  // SHA-384 is SHA-512 started from other initial values and cut to 48 bytes.
  // libsodium offers only SHA-512, but its state is public, so seeding it with
  // the SHA-384 values gives the real digest without another crypto library.
  static constexpr std::uint64_t kInit[8] = {
      0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
      0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
      0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
  // The seeding must sit between init and the first update: init also resets the length counter
  // and would overwrite values written before it.
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  std::memcpy(state.state, kInit, sizeof kInit);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  unsigned char full[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, full);
  // The output holds 48 of the 64 digest bytes, so its own size does the cut.
  Sha384 out;
  std::memcpy(out.data(), full, out.size());
  return out;
}

Migration make_migration(std::int64_t version, std::string description, std::string sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  // Hash before the move below; afterwards `sql` no longer reliably holds the text.
  m.checksum = sha384(sql);
  m.sql = std::move(sql);
  return m;
}

namespace {

// Owns one prepared statement and finalizes it on every return path. Finalizing null is a no-op,
// so a failed prepare needs no special case.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  // Reads the connection's latest error, so call it before anything else runs on the same
  // connection.
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the free below, since `message` is SQLite's own allocation.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return make_error(std::move(text));
  }
  return {};
}

const std::string kTable = kMigrationTable;

Result<void> create_table(sqlite3* db) {
  return exec(db, "CREATE TABLE IF NOT EXISTS " + kTable +
                      " (\n"
                      "  version BIGINT PRIMARY KEY,\n"
                      "  description TEXT NOT NULL,\n"
                      "  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                      "  success BOOLEAN NOT NULL,\n"
                      "  checksum BLOB NOT NULL,\n"
                      "  execution_time BIGINT NOT NULL\n"
                      ")");
}

// The lowest version whose row says it did not finish, if any.
Result<std::optional<std::int64_t>> unfinished_version(sqlite3* db) {
  Statement st(db, "SELECT version FROM " + kTable +
                       " WHERE NOT success ORDER BY version LIMIT 1");
  if (!st.ok()) return make_error(st.error());
  int rc = sqlite3_step(st.get());
  // Three outcomes stay distinct: a version, an empty optional when no row is unfinished, and an
  // error when the step itself fails.
  if (rc == SQLITE_ROW) return std::optional<std::int64_t>(sqlite3_column_int64(st.get(), 0));
  if (rc != SQLITE_DONE) return make_error(st.error());
  return std::optional<std::int64_t>();
}

Result<std::map<std::int64_t, std::string>> recorded_checksums(sqlite3* db) {
  Statement st(db, "SELECT version, checksum FROM " + kTable + " ORDER BY version");
  if (!st.ok()) return make_error(st.error());
  std::map<std::int64_t, std::string> rows;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(st.get(), 1);
    int size = sqlite3_column_bytes(st.get(), 1);
    // SQLite hands back a null pointer for a zero-length blob. It becomes an empty string, which
    // can't equal a 48-byte digest, so that version is later reported as modified.
    rows[sqlite3_column_int64(st.get(), 0)] =
        blob ? std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size))
             : std::string();
  }
  if (rc != SQLITE_DONE) return make_error(st.error());
  return rows;
}

// Runs inside the transaction of apply. The -1 stands until set_execution_time replaces it after
// the commit.
Result<void> record(sqlite3* db, const Migration& m) {
  Statement st(db, "INSERT INTO " + kTable +
                       " (version, description, success, checksum, execution_time)"
                       " VALUES (?, ?, TRUE, ?, -1)");
  if (!st.ok()) return make_error(st.error());
  sqlite3_bind_int64(st.get(), 1, m.version);
  sqlite3_bind_text(st.get(), 2, m.description.data(), static_cast<int>(m.description.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(st.get(), 3, m.checksum.data(), static_cast<int>(m.checksum.size()),
                    SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return make_error(st.error());
  return {};
}

Result<void> set_execution_time(sqlite3* db, std::int64_t version, std::int64_t nanoseconds) {
  Statement st(db, "UPDATE " + kTable + " SET execution_time = ? WHERE version = ?");
  if (!st.ok()) return make_error(st.error());
  sqlite3_bind_int64(st.get(), 1, nanoseconds);
  sqlite3_bind_int64(st.get(), 2, version);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return make_error(st.error());
  return {};
}

// The migration's SQL must not begin or commit a transaction itself: SQLite rejects a nested
// BEGIN, and an early COMMIT would part the schema change from its row.
Result<void> apply(sqlite3* db, const Migration& m) {
  auto fail = [&](const Error& e) {
    // Autocommit is on when BEGIN failed, when SQLite already rolled back by itself, or after
    // COMMIT; a ROLLBACK would then have nothing to undo.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return make_error("while executing migration " + std::to_string(m.version) + ": " +
                      e.message);
  };
  auto started = std::chrono::steady_clock::now();
  // IMMEDIATE takes the write lock up front, so a competing writer is met before any of the
  // migration's SQL runs.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return fail(r.error());
  if (auto r = exec(db, m.sql); !r) return fail(r.error());
  if (auto r = record(db, m); !r) return fail(r.error());
  if (auto r = exec(db, "COMMIT"); !r) return fail(r.error());
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  // The migration is already committed here, so a failure is reported but leaves it applied, with
  // -1 as its time.
  if (auto r = set_execution_time(db, m.version, elapsed); !r) return fail(r.error());
  return {};
}

std::string version_text(std::int64_t v) { return "migration " + std::to_string(v); }

}  // namespace

Result<void> run_migrations(sqlite3* db, std::vector<Migration> migrations) {
  // A version listed twice and not yet recorded fails on its second run: the insert hits the
  // primary key and that run is rolled back.
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });

  if (auto r = create_table(db); !r) return r;

  auto unfinished = unfinished_version(db);
  if (!unfinished) return unfinished.error();
  if (unfinished.value())
    return make_error(version_text(*unfinished.value()) + " is partially applied; fix it and " +
                      "remove its row from the " + kTable + " table");

  auto recorded = recorded_checksums(db);
  if (!recorded) return recorded.error();
  // Checked before anything is applied: with 1, 2 and 3 recorded and only 1 and 2 listed, the run
  // stops at 3 and changes no schema.
  for (const auto& [version, checksum] : recorded.value()) {
    bool known = std::any_of(migrations.begin(), migrations.end(),
                             [v = version](const Migration& m) { return m.version == v; });
    if (!known)
      return make_error(version_text(version) +
                        " was previously applied but is missing in the resolved migrations");
  }

  // Digests are compared as the walk reaches them. With only 2 recorded and 1 and 2 listed, 1 is
  // applied first, and stays applied even if 2 then proves modified.
  for (const auto& m : migrations) {
    auto it = recorded.value().find(m.version);
    if (it != recorded.value().end()) {
      std::string_view expected(reinterpret_cast<const char*>(m.checksum.data()),
                                m.checksum.size());
      if (it->second != expected)
        return make_error(version_text(m.version) + " was previously applied but has been modified");
      continue;
    }
    if (auto r = apply(db, m); !r) return r;
  }
  return {};
}

}  // namespace harmonela
