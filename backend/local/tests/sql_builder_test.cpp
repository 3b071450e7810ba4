/*
 * Checks the statements and errors that the SQL builder gives for reads, writes and function
 * calls, without a database. A query string is parsed into a TableRequest, the builder resolves
 * its names against a small catalogue, and the result is either a Statement or an ApiError. Tests
 * then search the SQL for expected fragments and the parameter list for request values. Searching
 * for fragments leaves the rest of the statement's wording free to change.
 */
#include <gtest/gtest.h>

#include "sql_builder.hpp"

using namespace hb;

namespace {

// The foreign keys all start from the two link tables, so songs and playlists have no direct
// relationship, and the org_id columns have none either. The functions cover required parameters,
// one with a default, and a void result without parameters. Tests below rely on these gaps, so
// adding a key or a default can change what they prove.
Catalog small_catalog() {
  return Catalog::from_json(nlohmann::json::parse(R"({
    "tables": [
      {"name": "songs", "columns": [{"name": "id", "type": "uuid"}, {"name": "org_id", "type": "uuid"},
                                    {"name": "title", "type": "text"}, {"name": "updated_at", "type": "timestamp with time zone"}]},
      {"name": "groups", "columns": [{"name": "id", "type": "uuid"}, {"name": "org_id", "type": "uuid"}]},
      {"name": "song_groups", "columns": [{"name": "song_id", "type": "uuid"}, {"name": "group_id", "type": "uuid"}]},
      {"name": "playlists", "columns": [{"name": "id", "type": "uuid"}, {"name": "org_id", "type": "uuid"}]},
      {"name": "playlist_songs", "columns": [{"name": "playlist_id", "type": "uuid"}, {"name": "song_id", "type": "uuid"},
                                             {"name": "position", "type": "integer"}]}
    ],
    "foreign_keys": [
      {"name": "song_groups_song_id_fkey", "table": "song_groups", "columns": ["song_id"], "ref_table": "songs", "ref_columns": ["id"]},
      {"name": "song_groups_group_id_fkey", "table": "song_groups", "columns": ["group_id"], "ref_table": "groups", "ref_columns": ["id"]},
      {"name": "playlist_songs_playlist_id_fkey", "table": "playlist_songs", "columns": ["playlist_id"], "ref_table": "playlists", "ref_columns": ["id"]},
      {"name": "playlist_songs_song_id_fkey", "table": "playlist_songs", "columns": ["song_id"], "ref_table": "songs", "ref_columns": ["id"]}
    ],
    "functions": [
      {"name": "delete_song", "return_type": "jsonb", "params": [{"name": "p_song_id", "type": "uuid"}]},
      {"name": "update_song", "return_type": "jsonb", "params": [
        {"name": "p_song_id", "type": "uuid"}, {"name": "p_group_ids", "type": "uuid[]"},
        {"name": "p_added_by", "type": "uuid", "has_default": true}]},
      {"name": "touch", "return_type": "void", "params": []}
    ]
  })"));
}

// Runs the real query parser, so a request that fails to parse is reported here. An error seen
// later from a builder is therefore the builder's own.
TableRequest request(const std::string &table, const std::string &query) {
  auto r = parse_table_request(table, parse_query(query));
  EXPECT_TRUE(std::holds_alternative<TableRequest>(r)) << query;
  return std::holds_alternative<TableRequest>(r) ? std::get<TableRequest>(r) : TableRequest{};
}

// Null parameters are skipped, since they hold no text to compare.
bool has_param(const Statement &st, const std::string &value) {
  for (const auto &p : st.params)
    if (p && *p == value) return true;
  return false;
}

}  // namespace

TEST(BuildRead, InnerEmbedFilterBecomesAnExistsTest) {
  auto cat = small_catalog();
  // The filter names a column of the embedded table, and with an inner embed it must also drop
  // song_groups rows whose song does not match. Filtering just the embedded data would leave those
  // rows in the result.
  auto built = build_read(cat, request("song_groups", "select=song_id,group_id,songs!inner(org_id)&songs.org_id=eq.ORG"));
  ASSERT_TRUE(std::holds_alternative<Statement>(built));
  const auto &st = std::get<Statement>(built);
  EXPECT_NE(st.sql.find("exists (select 1 from \"public\".\"songs\""), std::string::npos) << st.sql;
  EXPECT_TRUE(has_param(st, "ORG"));
  // The search is case-sensitive, so the uppercase value cannot be confused with the org_id column
  // name in the SQL.
  EXPECT_EQ(st.sql.find("ORG"), std::string::npos);
}

TEST(BuildRead, EmbedNeedsARelationshipAndFiltersNeedTheEmbed) {
  auto cat = small_catalog();
  // The queries are well formed, and the catalogue or the select list makes them fail. A filter on
  // songs needs songs in the select list, an unknown "!" hint matches no relationship, and an
  // unknown column gives the same code in select, filter and order. The last case names a real
  // column but a cast that is refused.
  struct Case {
    const char *table, *query, *code;
  } cases[] = {
      {"songs", "select=id,playlists(id)", "PGRST200"},        // no key between them
      {"song_groups", "select=song_id&songs.org_id=eq.1", "PGRST108"},
      {"song_groups", "select=song_id,songs!nope(org_id)", "PGRST200"},
      {"nowhere", "select=id", "PGRST205"},
      {"songs", "select=id,nope", "42703"},
      {"songs", "nope=eq.1", "42703"},
      {"songs", "order=nope.desc", "42703"},
      {"songs", "select=title::regclass", "PGRST100"},
  };
  for (const auto &c : cases) {
    auto built = build_read(cat, request(c.table, c.query));
    ASSERT_TRUE(std::holds_alternative<ApiError>(built)) << c.query;
    EXPECT_EQ(std::get<ApiError>(built).code, c.code) << c.query;
  }
}

// Hostile names never reach the statement: they are refused because the
// catalogue does not know them. Hostile values and keys become parameters.
TEST(BuildRead, RequestTextNeverAppearsInTheStatement) {
  auto cat = small_catalog();
  const char *hostile_names[] = {"songs\"; drop table songs; --", "songs where 1=1", "pg_catalog.pg_authid",
                                 "songs/*", "\"songs\""};
  // The names go in as the table itself, without URL decoding. The quoted "songs" fails too: the
  // lookup takes the name literally, quotes included.
  for (const char *name : hostile_names) {
    auto built = build_read(cat, request(name, "select=id"));
    ASSERT_TRUE(std::holds_alternative<ApiError>(built)) << name;
    EXPECT_EQ(std::get<ApiError>(built).status, 404) << name;
  }
  // This is the decoded form of the percent-encoded title filter below; the two must be changed
  // together.
  const std::string hostile_value = "x' or '1'='1'; drop table songs; -- /*";
  auto built = build_read(
      cat, request("songs", "select=%22a%22%22b%22:title&title=eq." + std::string("x%27%20or%20%271%27%3D%271%27%3B%20drop%20table%20songs%3B%20--%20%2F*") +
                                "&id=in.(%22a%27b%22,c)&limit=5"));
  // Decoding gives the alias a"b, from a doubled quote, and an in-list of a'b and c. The list
  // travels as one parameter in array literal form, so its length does not alter the number of
  // placeholders.
  ASSERT_TRUE(std::holds_alternative<Statement>(built));
  const auto &st = std::get<Statement>(built);
  EXPECT_TRUE(has_param(st, hostile_value));
  EXPECT_TRUE(has_param(st, "a\"b"));            // the alias, as a key parameter
  EXPECT_TRUE(has_param(st, R"({"a'b","c"})"));  // in-list as an array literal
  for (const char *fragment : {"drop", "a\"b", "'1'", "a'b", "--", "/*"})
    EXPECT_EQ(st.sql.find(fragment), std::string::npos) << fragment << " in " << st.sql;
}

TEST(BuildWrite, BodyKeysAreCheckedColumns) {
  auto cat = small_catalog();
  auto req = request("songs", "select=id");
  // This flag is not part of the query string, so the test sets it by hand.
  req.return_representation = true;
  // The two rows have different keys on purpose: the column list is their union in order of first
  // appearance, title from the first row and then org_id from the second.
  auto ok = build_insert(cat, req, nlohmann::json::array({{{"title", "a"}}, {{"org_id", "o"}, {"title", "b"}}}));
  ASSERT_TRUE(std::holds_alternative<Statement>(ok));
  const auto &st = std::get<Statement>(ok);
  EXPECT_NE(st.sql.find("(\"title\", \"org_id\")"), std::string::npos) << st.sql;
  EXPECT_NE(st.sql.find("returning _t0.*"), std::string::npos);

  // A key that is no column refuses the whole insert, and its text is not quoted into the SQL.
  auto bad = build_insert(cat, req, nlohmann::json{{"title\" text); drop table songs; --", "x"}});
  ASSERT_TRUE(std::holds_alternative<ApiError>(bad));
  EXPECT_EQ(std::get<ApiError>(bad).code, "PGRST204");
  // An array body must hold objects; numbers have no keys to match with columns.
  EXPECT_TRUE(std::holds_alternative<ApiError>(build_insert(cat, req, nlohmann::json::array({1, 2}))));

  // Without a representation no RETURNING is asked, so select policies do not apply.
  auto minimal = build_insert(cat, request("songs", ""), nlohmann::json{{"title", "a"}});
  ASSERT_TRUE(std::holds_alternative<Statement>(minimal));
  EXPECT_FALSE(std::get<Statement>(minimal).yields_rows);
  EXPECT_EQ(std::get<Statement>(minimal).sql.find("returning"), std::string::npos);

  auto upd = build_update(cat, request("songs", "id=eq.1"), nlohmann::json{{"title", "z"}});
  ASSERT_TRUE(std::holds_alternative<Statement>(upd));
  // The filter must reach the update's where clause, or the change would apply to more rows than
  // requested. The placeholder's number is left open because the body may take parameters first.
  EXPECT_NE(std::get<Statement>(upd).sql.find("where _t0.\"id\" = $"), std::string::npos);
  // A filter through another table is refused for a delete. Ignoring it would leave the delete
  // without a condition.
  EXPECT_TRUE(std::holds_alternative<ApiError>(build_delete(cat, request("song_groups", "songs.org_id=eq.1"))));
}

TEST(BuildRpc, NamedParametersChosenFromTheCatalogue) {
  auto cat = small_catalog();
  // A JSON null counts as supplied, so p_group_ids meets its requirement and is passed on.
  // p_added_by is absent, which its default allows.
  auto st = build_rpc(cat, "update_song", {{"p_song_id", "s"}, {"p_group_ids", nullptr}});
  ASSERT_TRUE(std::holds_alternative<Statement>(st));
  const auto &s = std::get<Statement>(st);
  // Arguments are passed by name, so leaving out a defaulted one cannot shift the others. The
  // names come from the catalogue and the values are read from _a.
  EXPECT_NE(s.sql.find("\"public\".\"update_song\"(\"p_song_id\" => _a.\"p_song_id\", \"p_group_ids\" => _a.\"p_group_ids\")"),
            std::string::npos)
      << s.sql;
  EXPECT_EQ(s.sql.find("p_added_by"), std::string::npos);  // left out: its default applies

  // A missing required parameter, an unknown key and an unknown function share one code, since in
  // each case no function fits the call. An array instead of an object is a fault of the body and
  // has its own code.
  struct Case {
    const char *fn;
    nlohmann::json args;
    const char *code;
  } cases[] = {
      {"update_song", {{"p_group_ids", nullptr}}, "PGRST202"},                       // required parameter missing
      {"delete_song", {{"p_song_id", "s"}, {"p_song_id\" => 1); --", 1}}, "PGRST202"},  // unknown key
      {"delete_song); drop table songs; --", {{"p_song_id", "s"}}, "PGRST202"},
      {"delete_song", nlohmann::json::array({1}), "PGRST102"},
  };
  for (const auto &c : cases) {
    auto b = build_rpc(cat, c.fn, c.args);
    ASSERT_TRUE(std::holds_alternative<ApiError>(b)) << c.fn;
    EXPECT_EQ(std::get<ApiError>(b).code, c.code) << c.fn;
  }
  // The empty object is spelled out because a bare {} would be a JSON null.
  auto v = build_rpc(cat, "touch", nlohmann::json::object());
  ASSERT_TRUE(std::holds_alternative<Statement>(v));
  EXPECT_TRUE(std::get<Statement>(v).returns_void);
}

// SQLSTATE 42501, insufficient privilege, is the one state listed twice: 401 when anonymous, as
// signing in may help, and 403 otherwise. The two-character class does not settle the status:
// 23505 gives 409 but 23502 gives 400, and P0001 gives 400 but P0002 gives 500.
TEST(StatusForSqlstate, AsTheHostedServiceAnswers) {
  struct Case {
    const char *state;
    bool anon;
    int status;
  } cases[] = {{"23505", false, 409}, {"23503", false, 409}, {"42501", true, 401}, {"42501", false, 403},
               {"42P01", false, 404}, {"42883", false, 404}, {"P0001", false, 400}, {"P0002", false, 500},
               {"40001", false, 500}, {"08006", false, 503}, {"22P02", false, 400}, {"23502", false, 400},
               {"XX000", false, 500}, {"25006", false, 405}};
  for (const auto &c : cases) EXPECT_EQ(status_for_sqlstate(c.state, c.anon), c.status) << c.state;
}
