#pragma once
// Running interface SQL on one connection: "?" parameters in, rows out.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

struct sqlite3;

namespace harmonela {

class StatementCache;

struct SqlOutcome {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  Json rows = Json::array();  // only filled when asked for
};

// Runs every statement of `sql` in turn, each in autocommit unless the text
// itself opens a transaction. `values` is a JSON list; its items bind to the
// placeholders in order (text as TEXT, numbers as REAL, null as NULL, bytes as
// BLOB, anything else as its JSON text) and must match their number exactly.
// With `collect_rows`, rows of every statement that yields them are returned
// as objects keyed by column name. A text holding one statement is kept
// prepared in `cache` (the connection's) when one is given.
Result<SqlOutcome> run_sql(sqlite3* db, std::string_view sql, const Json& values,
                           bool collect_rows, StatementCache* cache = nullptr);

// `text` with every malformed UTF-8 sequence replaced by U+FFFD, so that a
// stray byte in the database can never make an answer unserialisable.
std::string valid_utf8(std::string_view text);

}  // namespace harmonela
