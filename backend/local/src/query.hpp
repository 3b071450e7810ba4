// Query-string pieces of the REST interface: percent-decoding, the parameter
// list, horizontal filters ("col=op.value") and ordering terms.
// Everything here is pure text handling; nothing is looked up or executed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hb {

// Decodes %XX escapes and, as HTML forms and URLSearchParams encode, '+' as a
// space. Malformed escapes are kept literally.
std::string url_decode(std::string_view in);

// "a=1&b=x%20y" → [("a","1"), ("b","x y")] in order; repeated keys are kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

enum class FilterOp { eq, neq, gt, gte, lt, lte, like, ilike, is, in };

// Recognised operator names; anything else is refused by parse_filter.
std::optional<FilterOp> filter_op_from(std::string_view name);

struct Filter {
  std::vector<std::string> path;  // embedded resources leading to the column ("songs")
  std::string column;
  FilterOp op{};
  bool negated = false;
  std::string value;                    // for every operator but `in`
  std::vector<std::string> values;      // for `in`
};

struct ParseError {
  std::string message;
  std::string details;
};

// key "songs.org_id", value "eq.abc" → Filter, or an error for an unknown
// operator or malformed value.
std::variant<Filter, ParseError> parse_filter(std::string_view key, std::string_view value);

struct OrderTerm {
  std::string column;
  bool descending = false;
  std::optional<bool> nulls_first;  // unset: the database's default
};

// "title.desc.nullslast,created_at" → terms; error on unknown modifiers.
std::variant<std::vector<OrderTerm>, ParseError> parse_order(std::string_view value);

// A non-negative decimal integer of at most 18 digits.
std::optional<long long> parse_count(std::string_view value);

// The rows a read asks for: `limit` rows from `offset` on (no limit: all).
struct RowRange {
  long long offset = 0;
  std::optional<long long> limit;
};

// At most `max_rows` rows (0: no cap), as a server-wide row cap does.
RowRange cap_rows(const RowRange &r, long long max_rows);

// "0-24/*", "10-19/300", "*/0": the rows answered from `offset` and the total
// when it was counted.
std::string content_range(long long offset, long long rows, std::optional<long long> total);

}  // namespace hb
