/*
 * Takes the text of a REST query string apart into typed filters, order terms and counts, and
 * words the Content-Range of the answer. parse_query splits first and decodes afterwards, and the
 * filter and order parsers work on the decoded text without decoding again. Bad input comes back
 * as an empty optional or a ParseError, not as an exception. No function keeps state between
 * calls.
 */
#include "query.hpp"

#include <algorithm>
#include <cctype>

namespace hb {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result has at least one piece: "" gives one empty string and "a,,b" gives three.
// parse_filter's back() and parse_order's words[0] rely on this.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The list of `in.(…)`: comma-separated, items optionally double-quoted (inside
// quotes a backslash escapes the next character, and commas are data).
std::optional<std::vector<std::string>> parse_in_list(std::string_view v) {
  if (v.size() < 2 || v.front() != '(' || v.back() != ')') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::vector<std::string> out;
  // "()" is a list of no items, not a list of one empty item.
  if (v.empty()) return out;
  size_t i = 0;
  for (;;) {
    std::string item;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // The list ("a,b","c\"d") gives the items a,b and c"d.
        if (c == '\\' && i < v.size()) {
          item += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::nullopt;
      // Only a comma or the end may follow a closing quote, so ("a"b) is refused.
      if (i < v.size() && v[i] != ',') return std::nullopt;
    } else {
      while (i < v.size() && v[i] != ',') item += v[i++];
    }
    out.push_back(std::move(item));
    if (i >= v.size()) break;
    ++i;  // the comma
    // A trailing comma counts as one more empty item: (a,) gives "a" and "".
    if (i >= v.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F may have, hence
  // the cast.
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string url_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash; the two digits are then skipped.
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  // Splitting before decoding keeps an encoded %26 or %3D as data inside a name or value.
  for (const auto &part : split(query, '&')) {
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the value "b=c".
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(url_decode(part), std::string());
    } else {
      out.emplace_back(url_decode(std::string_view(part).substr(0, eq)),
                       url_decode(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
}

std::optional<FilterOp> filter_op_from(std::string_view name) {
  static const std::pair<std::string_view, FilterOp> ops[] = {
      {"eq", FilterOp::eq},   {"neq", FilterOp::neq},     {"gt", FilterOp::gt},
      {"gte", FilterOp::gte}, {"lt", FilterOp::lt},       {"lte", FilterOp::lte},
      {"like", FilterOp::like}, {"ilike", FilterOp::ilike}, {"is", FilterOp::is},
      {"in", FilterOp::in}};
  for (const auto &[n, op] : ops)
    if (n == name) return op;
  return std::nullopt;
}

std::variant<Filter, ParseError> parse_filter(std::string_view key, std::string_view value) {
  Filter f;
  auto parts = split(key, '.');
  for (const auto &p : parts)
    if (p.empty()) return ParseError{"\"failed to parse filter (" + std::string(value) + ")\"", "empty name in " + std::string(key)};
  // The last name is the column and those before it, in order, are the path: "a.b.id" gives path
  // a, b and column id.
  f.column = parts.back();
  parts.pop_back();
  f.path = std::move(parts);

  std::string_view rest = value;
  // Cuts the text before the next dot off `rest`. "not.eq.a.b" yields "not", then "eq", and leaves
  // "a.b", so dots in the value survive.
  auto take_word = [&rest]() -> std::optional<std::string_view> {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto word = rest.substr(0, dot);
    rest = rest.substr(dot + 1);
    return word;
  };
  auto fail = [&](std::string details) {
    return ParseError{"\"failed to parse filter (" + std::string(value) + ")\" (line 1, column 1)",
                      std::move(details)};
  };
  auto word = take_word();
  if (!word) return fail("expected an operator followed by a dot");
  // One "not" is taken; in "not.not.eq.1" the second is looked up as an operator and refused.
  if (*word == "not") {
    f.negated = true;
    word = take_word();
    if (!word) return fail("expected an operator after not");
  }
  auto op = filter_op_from(*word);
  if (!op) return fail("unknown operator");
  f.op = *op;
  if (f.op == FilterOp::in) {
    auto list = parse_in_list(rest);
    if (!list) return fail("expected a parenthesised list");
    f.values = std::move(*list);
  } else if (f.op == FilterOp::is) {
    auto v = lower(rest);
    if (v != "null" && v != "true" && v != "false" && v != "unknown")
      return fail("is accepts null, true, false or unknown");
    f.value = v;
  } else {
    f.value = std::string(rest);
  }
  return f;
}

std::variant<std::vector<OrderTerm>, ParseError> parse_order(std::string_view value) {
  std::vector<OrderTerm> terms;
  for (const auto &item : split(value, ',')) {
    auto words = split(item, '.');
    OrderTerm t;
    t.column = words[0];
    // This also refuses an empty value and stray commas, as in "a,,b" or "a,".
    if (t.column.empty()) return ParseError{"\"failed to parse order (" + std::string(value) + ")\"", "empty column"};
    // A later modifier overrides an earlier one of its kind: "a.asc.desc" sorts descending.
    for (size_t i = 1; i < words.size(); ++i) {
      const auto &w = words[i];
      if (w == "asc") t.descending = false;
      else if (w == "desc") t.descending = true;
      else if (w == "nullsfirst") t.nulls_first = true;
      else if (w == "nullslast") t.nulls_first = false;
      else return ParseError{"\"failed to parse order (" + std::string(value) + ")\"", "unknown modifier " + w};
    }
    terms.push_back(std::move(t));
  }
  return terms;
}

std::optional<long long> parse_count(std::string_view value) {
  // Eighteen nines still fit a long long, so the sum below cannot overflow.
  if (value.empty() || value.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

RowRange cap_rows(const RowRange &r, long long max_rows) {
  if (max_rows <= 0) return r;
  RowRange out = r;
  // With a cap of 1000, a limit of 50 stays 50, while 5000 or no limit becomes 1000.
  out.limit = r.limit ? std::min(*r.limit, max_rows) : max_rows;
  return out;
}

std::string content_range(long long offset, long long rows, std::optional<long long> total) {
  std::string of = total ? std::to_string(*total) : "*";
  // An empty page has no first or last row to name. Otherwise the end is inclusive: offset 20 with
  // 5 rows is "20-24".
  if (rows <= 0) return "*/" + of;
  return std::to_string(offset) + "-" + std::to_string(offset + rows - 1) + "/" + of;
}

}  // namespace hb
