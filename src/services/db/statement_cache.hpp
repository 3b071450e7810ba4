#pragma once
// Prepared statements kept per connection, keyed by their exact text. The
// sync sends the same few statements thousands of times; parsing and planning
// each anew costs about as much as the write itself.
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace harmonela {

class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, now owned by the caller, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Hands a statement back for later use (reset, bindings cleared).
  void give(std::string_view sql, sqlite3_stmt* statement);
  void clear();

 private:
  static constexpr std::size_t kCapacity = 64;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace harmonela
