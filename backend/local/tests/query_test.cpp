/*
 * Checks the parsing of REST query strings, from percent-decoding and key/value splitting to
 * filters, order terms, counts and row ranges. The parsers return either a result or a ParseError,
 * so tests check which alternative is held before reading it. Names are checked here for shape
 * alone, since no catalogue is involved.
 */
#include <gtest/gtest.h>

#include "query.hpp"

using namespace hb;

TEST(UrlDecode, FormEncodingAsTheClientSendsIt) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"a%20b", "a b"},
      {"a+b", "a b"},                                         // URLSearchParams writes spaces as '+'
      {"2024-01-01T00%3A00%3A00%2B00%3A00", "2024-01-01T00:00:00+00:00"},
      {"100%", "100%"},                                       // malformed escapes stay literal
      {"%zz", "%zz"},
      {"%e2%9c%93", "\xe2\x9c\x93"},
  };
  for (const auto &c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(ParseQuery, KeepsOrderAndRepeatedKeys) {
  // The query is split before its parts are decoded, so "%2C" turns into a comma inside the value.
  // A key without "=" gets an empty value, and "=x" is kept as a pair with an empty key; both
  // org_id filters survive, in order.
  auto q = parse_query("select=id%2Ctitle&org_id=eq.1&org_id=neq.2&flag&=x");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"select", "id,title"}));
  EXPECT_EQ(q[1].second, "eq.1");
  EXPECT_EQ(q[2].second, "neq.2");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[4].first, "");
}

TEST(ParseFilter, OperatorsPathsAndValues) {
  struct Case {
    const char *key, *value;
    FilterOp op;
    bool negated;
    std::vector<std::string> path;
    std::string column, val;
  } cases[] = {
      {"org_id", "eq.abc", FilterOp::eq, false, {}, "org_id", "abc"},
      {"updated_at", "gte.1970-01-01T00:00:00Z", FilterOp::gte, false, {}, "updated_at", "1970-01-01T00:00:00Z"},
      {"songs.org_id", "eq.x", FilterOp::eq, false, {"songs"}, "org_id", "x"},
      {"title", "eq.a.b.c", FilterOp::eq, false, {}, "title", "a.b.c"},  // only the first dot separates
      {"title", "not.like.*x*", FilterOp::like, true, {}, "title", "*x*"},
      {"group_id", "is.NULL", FilterOp::is, false, {}, "group_id", "null"},
      {"title", "eq.", FilterOp::eq, false, {}, "title", ""},
      {"title", "eq.'; drop table songs; --", FilterOp::eq, false, {}, "title", "'; drop table songs; --"},
  };
  for (const auto &c : cases) {
    // The key's last dot-separated name is the column and the names before it are the path:
    // "songs.org_id" gives path {songs} and column org_id. In the value, "not." sets the negation
    // before the operator is read, the remainder stays verbatim, quotes and semicolons included,
    // and the word after "is." is lowercased.
    auto r = parse_filter(c.key, c.value);
    ASSERT_TRUE(std::holds_alternative<Filter>(r)) << c.key << "=" << c.value;
    const auto &f = std::get<Filter>(r);
    EXPECT_EQ(f.op, c.op) << c.value;
    EXPECT_EQ(f.negated, c.negated) << c.value;
    EXPECT_EQ(f.path, c.path) << c.key;
    EXPECT_EQ(f.column, c.column) << c.key;
    EXPECT_EQ(f.value, c.val) << c.value;
  }
}

TEST(ParseFilter, InListsWithQuotedItems) {
  // Quotes protect a comma, a backslash escapes a quote, and the trailing comma adds an empty
  // item, giving four values.
  auto r = parse_filter("id", R"(in.(a,"b,c","d\"e",))");
  ASSERT_TRUE(std::holds_alternative<Filter>(r));
  EXPECT_EQ(std::get<Filter>(r).values, (std::vector<std::string>{"a", "b,c", "d\"e", ""}));
  // Empty parentheses mean no items, not one empty item.
  auto empty = parse_filter("id", "in.()");
  ASSERT_TRUE(std::holds_alternative<Filter>(empty));
  EXPECT_TRUE(std::get<Filter>(empty).values.empty());
}

TEST(ParseFilter, RefusesWhatItDoesNotKnow) {
  const std::pair<const char *, const char *> bad[] = {
      {"id", "eq"},                    // no dot after the operator
      {"id", "sql.1"},                 // unknown operator
      {"id", "eq;drop.1"},             // operator with trailing text
      {"id", "not.not.eq.1"},          // only one negation
      {"id", "is.maybe"},              // is takes a fixed word
      {"id", "in.a,b"},                // in needs parentheses
      {"id", R"(in.("a,b))"},          // unterminated quote
      {"songs..org_id", "eq.1"},       // empty name
      {"", "eq.1"},
  };
  // Refusal matters more than a lenient reading here: a filter silently dropped would let the
  // request match more rows.
  for (const auto &[k, v] : bad) EXPECT_TRUE(std::holds_alternative<ParseError>(parse_filter(k, v))) << k << "=" << v;
}

TEST(ParseOrder, TermsAndModifiers) {
  auto r = parse_order("position,title.desc.nullslast,created_at.asc.nullsfirst");
  ASSERT_TRUE((std::holds_alternative<std::vector<OrderTerm>>(r)));
  const auto &t = std::get<std::vector<OrderTerm>>(r);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FALSE(t[0].descending);
  // The null placement has three states: unset, last (false) and first (true). Comparing the
  // optional with false below therefore fails when it is unset.
  EXPECT_FALSE(t[0].nulls_first.has_value());
  EXPECT_TRUE(t[1].descending);
  EXPECT_EQ(t[1].nulls_first, false);
  EXPECT_EQ(t[2].nulls_first, true);
  EXPECT_TRUE(std::holds_alternative<ParseError>(parse_order("title.sideways")));
  // A trailing comma would leave an empty term, so the whole list is refused.
  EXPECT_TRUE(std::holds_alternative<ParseError>(parse_order("title,")));
}

TEST(ParseCount, DigitsOnly) {
  EXPECT_EQ(parse_count("10"), 10);
  EXPECT_EQ(parse_count("0"), 0);
  // The last value exceeds the largest signed 64-bit number, 9223372036854775807, and must be
  // refused rather than wrapped or clamped.
  for (const char *bad : {"", "-1", "1e3", "10;", " 1", "9999999999999999999"}) EXPECT_FALSE(parse_count(bad)) << bad;
}

TEST(RowRanges, CapAndContentRange) {
  // The pair is offset and limit. The cap fills in a missing limit and lowers a larger one, leaves
  // a smaller one alone, and a cap of 0 means no cap.
  EXPECT_EQ(cap_rows({0, std::nullopt}, 1000).limit, 1000);
  EXPECT_EQ(cap_rows({2000, 5000}, 1000).limit, 1000);
  EXPECT_EQ(cap_rows({0, 20}, 1000).limit, 20);
  EXPECT_EQ(cap_rows({0, std::nullopt}, 0).limit, std::nullopt);

  // The arguments are offset, rows returned and optional total; the end is inclusive, so offset
  // 1000 with 1000 rows ends at 1999. With no rows there is no range to name and "*" takes its
  // place, as does an unknown total.
  EXPECT_EQ(content_range(0, 25, std::nullopt), "0-24/*");
  EXPECT_EQ(content_range(1000, 1000, 4321), "1000-1999/4321");
  EXPECT_EQ(content_range(0, 0, 0), "*/0");
  EXPECT_EQ(content_range(40, 0, std::nullopt), "*/*");
}
