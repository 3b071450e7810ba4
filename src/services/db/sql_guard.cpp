#include "services/db/sql_guard.hpp"

#include <sqlite3.h>

#include <cstring>

namespace harmonela {
namespace {

int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      // arg1 is the file name when it is written as a literal, null when it
      // comes from a parameter. The empty name is a temporary database of
      // this connection's own, deleted when it is detached.
      return arg1 && arg1[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (arg1 && (sqlite3_stricmp(arg1, "temp_store_directory") == 0 ||
                   sqlite3_stricmp(arg1, "data_store_directory") == 0))
        return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

Result<void> confine_to_own_file(sqlite3* db) {
  int loading = 1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &loading) != SQLITE_OK || loading)
    return make_error("extension loading cannot be switched off");
  if (sqlite3_set_authorizer(db, authorize, nullptr) != SQLITE_OK) return make_error(sqlite3_errmsg(db));
  return {};
}

std::string sql_error_text(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  if (sqlite3_errcode(db) == SQLITE_AUTH)
    text += " (ATTACH, DETACH, VACUUM INTO and the storage-directory pragmas reach other files "
            "and are refused)";
  return text;
}

}  // namespace harmonela
