#pragma once
// Keeps the SQL of the interface on its own database file. Any text the page
// sends runs on the connection, so statements that open, create or move
// other files are refused when they are prepared or run: ATTACH (except a
// private temporary database, which plain VACUUM uses), DETACH, VACUUM INTO
// (it attaches its target) and the pragmas that move SQLite's own files
// elsewhere. Extension loading stays off.
#include <string>

#include "runtime/result.hpp"

struct sqlite3;

namespace harmonela {

// Installs the guard on a freshly opened connection.
Result<void> confine_to_own_file(sqlite3* db);

// The text of the last failure on `db`: SQLite's own, with the reason added
// when the guard refused the statement.
std::string sql_error_text(sqlite3* db);

}  // namespace harmonela
