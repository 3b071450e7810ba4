#include "services/db/sql_values.hpp"

#include <sqlite3.h>

#include "services/db/sql_guard.hpp"
#include "services/db/statement_cache.hpp"

#include <memory>
#include <vector>

namespace harmonela {

std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0, n = text.size(), copied = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
      if (cont(i + 1) && cont(i + 2) && !(c == 0xE0 && byte(i + 1) < 0xA0) &&
          !(c == 0xED && byte(i + 1) > 0x9F))
        len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // Nothing overlong (F0 80..8F) and nothing above U+10FFFF (F4 90..).
      if (cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && byte(i + 1) < 0x90) &&
          !(c == 0xF4 && byte(i + 1) > 0x8F))
        len = 4;
    }
    if (len) {
      i += len;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append("\xEF\xBF\xBD");
    ++i;
    copied = i;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {

// A statement of the running call: finalized at the end, or handed back to
// the cache when it is the whole text of a call and so worth keeping.
class HeldStatement {
 public:
  HeldStatement(sqlite3_stmt* statement, StatementCache* cache, std::string_view key)
      : statement_(statement), cache_(cache), key_(key) {}
  ~HeldStatement() {
    if (!statement_) return;
    if (cache_)
      cache_->give(key_, statement_);
    else
      sqlite3_finalize(statement_);
  }
  HeldStatement(const HeldStatement&) = delete;
  HeldStatement& operator=(const HeldStatement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  sqlite3_stmt* statement_;
  StatementCache* cache_;
  std::string_view key_;
};

int bind(sqlite3_stmt* st, int index, const Json& v) {
  if (v.is_null()) return sqlite3_bind_null(st, index);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (v.is_number()) return sqlite3_bind_double(st, index, v.get<double>());
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  std::string text = v.dump();
  return sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return valid_utf8(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return Json::binary(p ? Json::binary_t::container_type(p, p + size)
                            : Json::binary_t::container_type());
    }
    default:
      return nullptr;
  }
}

bool only_blanks(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != ';') return false;
  return true;
}

std::string count_error(std::size_t expected, std::size_t given) {
  return "wrong number of parameters: the query takes " + std::to_string(expected) + ", " +
         std::to_string(given) + " given";
}

}  // namespace

Result<SqlOutcome> run_sql(sqlite3* db, std::string_view sql, const Json& values,
                           bool collect_rows, StatementCache* cache) {
  if (!values.is_null() && !values.is_array())
    return make_error("invalid args: `values` must be a list");
  const std::size_t given = values.is_array() ? values.size() : 0;

  // SQLite reads a text only up to a NUL; stopping there ourselves also keeps
  // the statement loop from standing still on it.
  sql = sql.substr(0, sql.find('\0'));

  SqlOutcome out;
  std::size_t used = 0;
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    const bool whole_text = p == sql.data();
    sqlite3_stmt* raw = whole_text && cache ? cache->take(sql) : nullptr;
    const char* tail = end;
    if (!raw) {
      unsigned flags = cache ? SQLITE_PREPARE_PERSISTENT : 0;
      if (sqlite3_prepare_v3(db, p, static_cast<int>(end - p), flags, &raw, &tail) != SQLITE_OK)
        return make_error(sql_error_text(db));
    }
    p = tail;
    bool keep = whole_text && cache && only_blanks(p, end);
    HeldStatement st(raw, keep ? cache : nullptr, sql);
    if (!st) continue;  // only blanks or a comment

    // Check the count before anything runs, so that a short list never
    // stores NULL in place of a value the caller forgot.
    auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(st.get()));
    bool last = only_blanks(p, end);
    if (given - used < wanted || (last && given - used != wanted))
      return make_error(count_error(used + wanted, given));
    for (std::size_t k = 0; k < wanted; ++k) {
      if (bind(st.get(), static_cast<int>(k + 1), values[used + k]) != SQLITE_OK)
        return make_error(sql_error_text(db));
    }
    used += wanted;

    auto changes_before = sqlite3_total_changes64(db);
    // Columns are read at the first row, not before stepping: a kept
    // statement is prepared again by the step when the schema changed, and
    // "SELECT *" may then have other columns.
    int columns = -1;
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      if (!collect_rows) continue;
      if (columns < 0) {
        columns = sqlite3_column_count(st.get());
        for (int i = 0; i < columns; ++i) {
          const char* name = sqlite3_column_name(st.get(), i);
          if (!name) return make_error(sqlite3_errstr(SQLITE_NOMEM));
          names.push_back(valid_utf8(name));
        }
      }
      Json row = Json::object();
      for (int i = 0; i < columns; ++i)
        row[names[static_cast<std::size_t>(i)]] = column_value(st.get(), i);
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return make_error(sql_error_text(db));
    if (sqlite3_total_changes64(db) != changes_before) out.rows_affected += sqlite3_changes64(db);
  }
  if (used != given) return make_error(count_error(used, given));
  out.last_insert_id = sqlite3_last_insert_rowid(db);
  return out;
}

}  // namespace harmonela
