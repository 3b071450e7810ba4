#pragma once
// Schema migrations of a local database: what one migration is, and the
// runner that applies a list of them and records each in a bookkeeping table.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

struct sqlite3;

namespace harmonela {

using Sha384 = std::array<unsigned char, 48>;

Sha384 sha384(std::string_view data);

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;  // one or more statements, executed as they are
  Sha384 checksum{};  // of `sql`; recorded when applied, compared afterwards
};

Migration make_migration(std::int64_t version, std::string description, std::string sql);

// Where applied migrations are recorded, one row per version.
inline constexpr const char* kMigrationTable = "_harmonela_migrations";

// Brings the database on `db` up to the end of `migrations` (any order; they
// run by ascending version). Each pending migration runs with its bookkeeping
// row in one transaction. Stops at the first problem with the message the
// interface shows; migrations committed before it stay applied.
Result<void> run_migrations(sqlite3* db, std::vector<Migration> migrations);

}  // namespace harmonela
