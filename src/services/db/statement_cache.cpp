#include "services/db/statement_cache.hpp"

#include <sqlite3.h>

namespace harmonela {

StatementCache::~StatementCache() { clear(); }

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return nullptr;
  sqlite3_stmt* statement = it->second;
  statements_.erase(it);
  return statement;
}

void StatementCache::give(std::string_view sql, sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // Callers with ever-new texts (values spliced into the SQL) would grow the
  // cache without bound; starting over keeps it small and still serves the
  // repeated statements.
  if (statements_.size() >= kCapacity) clear();
  auto [it, inserted] = statements_.emplace(std::string(sql), statement);
  if (!inserted) sqlite3_finalize(statement);
}

void StatementCache::clear() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
}

}  // namespace harmonela
