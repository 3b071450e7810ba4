// The sync's batched writes as the interface sends them: through the
// dispatcher, with the application's permission set, on the cache database.
#include <gtest/gtest.h>

#include <string>

#include "db_test_support.hpp"
#include "service_call.hpp"
#include "lib/permissions.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "runtime/worker_pool.hpp"
#include "services/db/db_service.hpp"

using namespace harmonela;
using namespace harmonela::testing_db;

namespace {

class DbBatchFromInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    context.dirs.config = dir.path() / "config";
    register_db_service(registry, context);
  }

  Result<Json> call(const std::string& command, Json args) {
    return test::dispatch_and_wait(registry, permissions, pool, command, std::move(args));
  }

  static Json statement(const char* query, Json values) {
    return Json{{"query", query}, {"values", std::move(values)}};
  }

  static constexpr const char* kSong =
      "INSERT OR REPLACE INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, "
      "duration_seconds, song_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kGroup =
      "INSERT OR REPLACE INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, ?)";
  static constexpr const char* kLink = "INSERT OR REPLACE INTO song_groups (song_id, group_id) VALUES (?, ?)";
  static constexpr const char* kTime = "2026-03-01T09:00:00.000Z";

  // A song, a ministry, its link, then a link to a song that does not exist,
  // then another ministry.
  static Json failing_at_fourth() {
    const std::string t = kTime;
    return Json::array({
        statement(kSong, {"s1", "o", "https://youtu.be/a", "Santo", "A", nullptr, 245, "normal", t, t}),
        statement(kGroup, {"g1", "o", "Louvor", 2, t}),
        statement(kLink, {"s1", "g1"}),
        statement(kLink, {"missing", "g1"}),
        statement(kGroup, {"g2", "o", "Infantil", 0, t}),
    });
  }

  TempDir dir;
  ServiceContext context;
  CommandRegistry registry;
  PermissionSet permissions = PermissionSet::application();
  WorkerPool pool{2, 4};
};

TEST_F(DbBatchFromInterface, AppliesUntilALinkMissesItsSongAndKeepsWhatCameBefore) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());

  Json statements = failing_at_fourth();

  auto r = call("db.execute_batch", {{"db", db}, {"statements", statements}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");

  auto rows = call("db.select", {{"db", db},
                                 {"query",
                                  "SELECT (SELECT group_concat(id) FROM groups) AS g, "
                                  "(SELECT count(*) FROM song_groups) AS links, "
                                  "(SELECT typeof(duration_seconds) FROM songs) AS d"},
                                 {"values", Json::array()}});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value(), Json::parse(R"([{"g":"g1","links":1,"d":"integer"}])"));
  // What came before the failure is committed: another connection sees it,
  // and the service's connection holds no write lock.
  RawDb other(context.dirs.config / "harmonela.db");
  EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM groups"), "g1");
  other.exec("INSERT INTO groups (id, org_id, name, updated_at) VALUES ('g9', 'o', 'x', 't')");
  other.exec("DELETE FROM groups WHERE id = 'g9'");

  statements.erase(3);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", statements}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 4);
}

TEST_F(DbBatchFromInterface, AllOrNothingLeavesTheDatabaseAsItWasWhenAStatementFails) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  // Something already there, which the failing batch would replace.
  const std::string t = kTime;
  ASSERT_TRUE(call("db.execute", {{"db", db}, {"query", kGroup}, {"values", {"g1", "o", "Antigo", 1, t}}}).ok());

  auto r = call("db.execute_batch", {{"db", db}, {"statements", failing_at_fourth()}, {"atomic", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");

  RawDb other(context.dirs.config / "harmonela.db");
  EXPECT_EQ(other.scalar("SELECT group_concat(id || ':' || name) FROM groups"), "g1:Antigo");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM songs"), "0");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM song_groups"), "0");
  // The service's connection holds no transaction and no write lock.
  other.exec("INSERT INTO groups (id, org_id, name, updated_at) VALUES ('g9', 'o', 'x', 't')");
  other.exec("DELETE FROM groups WHERE id = 'g9'");
  auto after = call("db.execute", {{"db", db}, {"query", "DELETE FROM groups WHERE id = 'nothing'"}, {"values", Json::array()}});
  EXPECT_TRUE(after.ok()) << after.error().message;

  Json fixed = failing_at_fourth();
  fixed.erase(3);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", fixed}, {"atomic", true}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 4);
  EXPECT_EQ(other.scalar("SELECT group_concat(id || ':' || name, ',') FROM (SELECT * FROM groups ORDER BY id)"),
            "g1:Louvor,g2:Infantil");
}

// The same batch with each run of one text given as rows: the rows apply in
// order, each counts as one statement, and a failure inside a run stops at
// that row in either mode.
TEST_F(DbBatchFromInterface, RowsOfOneTextApplyInOrderAndStopAtTheFailingRow) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  const std::string t = kTime;
  // Pairs in braces would read as an object: each list is spelt out.
  auto rows = [](const char* query, Json list) { return Json{{"query", query}, {"rows", std::move(list)}}; };
  using L = Json;
  const Json packed = Json::array({
      rows(kSong, L::array({L::array({"s1", "o", "https://youtu.be/a", "Santo", "A", nullptr, 245, "normal", t, t}),
                            L::array({"s2", "o", "https://youtu.be/b", "Deus", "B", nullptr, 180, "normal", t, t})})),
      statement(kGroup, {"g1", "o", "Louvor", 2, t}),
      rows(kLink, L::array({L::array({"s1", "g1"}), L::array({"missing", "g1"}), L::array({"s2", "g1"})})),
  });
  RawDb other(context.dirs.config / "harmonela.db");
  auto links = [&] { return other.scalar("SELECT count(*) FROM song_groups"); };

  auto atomic = call("db.execute_batch", {{"db", db}, {"statements", packed}, {"atomic", true}});
  ASSERT_FALSE(atomic.ok());
  EXPECT_EQ(atomic.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM songs"), "0");

  auto kept = call("db.execute_batch", {{"db", db}, {"statements", packed}});
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM (SELECT id FROM songs ORDER BY id)"), "s1,s2");
  EXPECT_EQ(links(), "1");  // the row before the failing one, not the one after

  Json fixed = packed;
  fixed[2]["rows"].erase(1);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", fixed}, {"atomic", true}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 5);
  EXPECT_EQ(links(), "2");

  struct Bad {
    Json statement;
    const char* error;
  };
  const Bad bad[] = {
      {Json{{"query", kLink}, {"rows", Json::array({Json::array({"s1", "g1"})})}, {"values", Json::array({"s1", "g1"})}},
       "invalid args: a statement takes `values` or `rows`, not both"},
      {Json{{"query", kLink}, {"rows", "s1"}}, "invalid args: `rows` must be a list"},
      {rows(kLink, L::array({"s1"})), "invalid args: `values` must be a list"},
      {rows(kLink, L::array({L::array({"s1"})})), "wrong number of parameters: the query takes 2, 1 given"},
  };
  for (const auto& c : bad) {
    auto r = call("db.execute_batch", {{"db", db}, {"statements", Json::array({c.statement})}, {"atomic", true}});
    ASSERT_FALSE(r.ok()) << c.statement.dump();
    EXPECT_EQ(r.error().message, c.error) << c.statement.dump();
  }
  EXPECT_EQ(links(), "2");
}

TEST_F(DbBatchFromInterface, AtomicMustBeABoolean) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  for (const Json& bad : {Json("yes"), Json(1), Json::object()}) {
    auto r = call("db.execute_batch", {{"db", db}, {"statements", Json::array()}, {"atomic", bad}});
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_EQ(r.error().message, "invalid args: `atomic` must be true or false");
  }
  auto plain = call("db.execute_batch", {{"db", db}, {"statements", Json::array()}, {"atomic", false}});
  EXPECT_TRUE(plain.ok());
}

}  // namespace
