/*
 * Checks how the select parameter becomes a tree of items: columns, stars and embedded tables with
 * children of their own. A helper unwraps successful parses, while malformed lists are tested
 * directly for a ParseError. Whether a name exists is not asked at this stage.
 */
#include <gtest/gtest.h>

#include "select.hpp"

using namespace hb;

namespace {
// Unwraps a parse that should succeed. On failure it records the error and returns an empty list,
// so callers check the size before they index.
std::vector<SelectItem> ok(const char *text) {
  auto r = parse_select(text);
  EXPECT_TRUE((std::holds_alternative<std::vector<SelectItem>>(r))) << text;
  return std::holds_alternative<std::vector<SelectItem>>(r) ? std::get<std::vector<SelectItem>>(r)
                                                           : std::vector<SelectItem>{};
}
}  // namespace

TEST(ParseSelect, LinkReadsWithInnerEmbeds) {
  auto items = ok("song_id,group_id,songs!inner(org_id)");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "song_id");
  EXPECT_EQ(items[2].kind, SelectItem::Kind::embed);
  EXPECT_EQ(items[2].name, "songs");
  // The parser stores "inner" as a plain hint, in the same list as a key name such as fk_org, in
  // written order.
  EXPECT_EQ(items[2].hints, std::vector<std::string>{"inner"});
  ASSERT_EQ(items[2].children.size(), 1u);
  EXPECT_EQ(items[2].children[0].name, "org_id");

  items = ok("playlist_id,section_id,song_id,position,group_id,section_label,playlists!inner(org_id)");
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[6].name, "playlists");
}

TEST(ParseSelect, AliasesCastsStarsAndNesting) {
  // An alias precedes a single colon and a cast follows a double one, so "n:name" renames while
  // "total::text" converts. Both may occur inside embeds, at any level shown here.
  auto items = ok("*,n:name,total::text,owner:organizations!fk_org!inner(id,name,members:organization_members(*))");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, SelectItem::Kind::star);
  EXPECT_EQ(items[1].alias, "n");
  EXPECT_EQ(items[1].name, "name");
  EXPECT_EQ(items[2].cast, "text");
  EXPECT_EQ(items[3].alias, "owner");
  EXPECT_EQ(items[3].hints, (std::vector<std::string>{"fk_org", "inner"}));
  ASSERT_EQ(items[3].children.size(), 3u);
  EXPECT_EQ(items[3].children[2].alias, "members");
  EXPECT_EQ(items[3].children[2].children[0].kind, SelectItem::Kind::star);
}

TEST(ParseSelect, QuotedNamesKeepTheirCharacters) {
  auto items = ok(R"("we""ird; name",x)");
  ASSERT_EQ(items.size(), 2u);
  // Inside quotes a doubled quote stands for one, and semicolons and spaces lose their meaning as
  // syntax errors.
  EXPECT_EQ(items[0].name, "we\"ird; name");
  EXPECT_EQ(ok("").at(0).kind, SelectItem::Kind::star);  // no select means every column
}

TEST(ParseSelect, RefusesMalformedLists) {
  for (const char *bad : {"id,", ",id", "songs!inner(org_id", "songs(org_id))", "id!inner", "id;drop table x",
                          "id--", "a b", "\"unterminated", "x::", "a:(b)", "id)"})
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse_select(bad))) << bad;
}

TEST(ParseSelect, LimitsNestingDepth) {
  std::string deep = "a";
  // Each pass wraps the text in one more embed, giving 20 levels of valid syntax, so the depth
  // alone causes the refusal.
  for (int i = 0; i < 20; ++i) deep = "t(" + deep + ")";
  EXPECT_TRUE(std::holds_alternative<ParseError>(parse_select(deep)));
}
