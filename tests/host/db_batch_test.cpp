// The sync's batched writes as the interface sends them: through the
// dispatcher, with the application's permission set, on the cache database.
#include <gtest/gtest.h>

#include <chrono>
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

// Gives each test a fresh database folder and sends its commands through the registry, the
// application's permissions and a worker pool, so the argument checks and error texts are those a
// caller of the commands receives.
class DbBatchFromInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name "sqlite:harmonela.db" resolves to a file in this folder, which is where the tests
    // open their second connection to look at what was really committed.
    context.dirs.config = dir.path() / "config";
    register_db_service(registry, context);
  }

  Result<Json> call(const std::string& command, Json args) {
    return test::dispatch_and_wait(registry, permissions, pool, command, std::move(args));
  }

  // A single query with one list of values. A braced list of plain texts such as {"s1", "g1"}
  // becomes a JSON array; only a list made up of pairs that start with a text would turn into an
  // object.
  static Json statement(const char* query, Json values) {
    return Json{{"query", query}, {"values", std::move(values)}};
  }

  // OR REPLACE lets the same batch be sent again after a partial run: rows already there are
  // replaced instead of failing on their key.
  static constexpr const char* kSong =
      "INSERT OR REPLACE INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, "
      "duration_seconds, song_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kGroup =
      "INSERT OR REPLACE INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, ?)";
  // Both ids must already exist when this runs, so the order of statements in a batch matters:
  // songs and groups first, links after.
  static constexpr const char* kLink = "INSERT OR REPLACE INTO song_groups (song_id, group_id) VALUES (?, ?)";
  static constexpr const char* kTime = "2026-03-01T09:00:00.000Z";

  // A song, a ministry, its link, then a link to a song that does not exist,
  // then another ministry.
  static Json failing_at_fourth() {
    const std::string t = kTime;
    // The failing link sits at index 3, with three good statements before it and one after.
    // Erasing index 3 therefore leaves a batch of four that succeeds.
    return Json::array({
        statement(kSong, {"s1", "o", "https://youtu.be/a", "Santo", "A", nullptr, 245, "normal", t, t}),
        statement(kGroup, {"g1", "o", "Louvor", 2, t}),
        statement(kLink, {"s1", "g1"}),
        statement(kLink, {"missing", "g1"}),
        statement(kGroup, {"g2", "o", "Infantil", 0, t}),
    });
  }

  // Declared first and so destroyed last: the folder outlives the registry and the pool that work
  // on the database inside it.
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

  // No `atomic` is given, so this also fixes the default: statements that ran before the failure
  // stay.
  auto r = call("db.execute_batch", {{"db", db}, {"statements", statements}});
  ASSERT_FALSE(r.ok());
  // SQLite's own text, passed on with nothing added around it.
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");

  auto rows = call("db.select", {{"db", db},
                                 {"query",
                                  "SELECT (SELECT group_concat(id) FROM groups) AS g, "
                                  "(SELECT count(*) FROM song_groups) AS links, "
                                  "(SELECT typeof(duration_seconds) FROM songs) AS d"},
                                 {"values", Json::array()}});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // g2 is absent because nothing after the failing link ran, and one link remains from index 2.
  // "integer" shows that 245 was bound as a number and not as text.
  EXPECT_EQ(rows.value(), Json::parse(R"([{"g":"g1","links":1,"d":"integer"}])"));
  // What came before the failure is committed: another connection sees it,
  // and the service's connection holds no write lock.
  RawDb other(context.dirs.config / "harmonela.db");
  EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM groups"), "g1");
  // SQLite allows one writer at a time, so this insert would fail if the service still held its
  // lock. The row is removed again to leave the tables as they were.
  other.exec("INSERT INTO groups (id, org_id, name, updated_at) VALUES ('g9', 'o', 'x', 't')");
  other.exec("DELETE FROM groups WHERE id = 'g9'");

  statements.erase(3);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", statements}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  // All four count, though three of them had already been applied by the first attempt.
  EXPECT_EQ(again.value(), 4);
}

TEST_F(DbBatchFromInterface, AllOrNothingLeavesTheDatabaseAsItWasWhenAStatementFails) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  // Something already there, which the failing batch would replace.
  const std::string t = kTime;
  // The batch's second statement replaces this g1 with the name "Louvor", so the rollback has to
  // bring back an overwritten row and not merely remove new ones.
  ASSERT_TRUE(call("db.execute", {{"db", db}, {"query", kGroup}, {"values", {"g1", "o", "Antigo", 1, t}}}).ok());

  auto r = call("db.execute_batch", {{"db", db}, {"statements", failing_at_fourth()}, {"atomic", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");

  RawDb other(context.dirs.config / "harmonela.db");
  // The old name is back, and neither the song nor the link that ran before the failure is left.
  EXPECT_EQ(other.scalar("SELECT group_concat(id || ':' || name) FROM groups"), "g1:Antigo");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM songs"), "0");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM song_groups"), "0");
  // The service's connection holds no transaction and no write lock.
  other.exec("INSERT INTO groups (id, org_id, name, updated_at) VALUES ('g9', 'o', 'x', 't')");
  other.exec("DELETE FROM groups WHERE id = 'g9'");
  // The service's own connection must also be usable after the rollback. The delete matches no
  // row, so it tests this without changing data.
  auto after = call("db.execute", {{"db", db}, {"query", "DELETE FROM groups WHERE id = 'nothing'"}, {"values", Json::array()}});
  EXPECT_TRUE(after.ok()) << after.error().message;

  Json fixed = failing_at_fourth();
  fixed.erase(3);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", fixed}, {"atomic", true}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 4);
  // The inner ORDER BY feeds the rows in id order; group_concat alone promises no order.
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
  // Six rows in three entries: two songs, one group and three links. The fifth row, the second
  // link, fails, so there is a good row on either side of it within the same run.
  const Json packed = Json::array({
      rows(kSong, L::array({L::array({"s1", "o", "https://youtu.be/a", "Santo", "A", nullptr, 245, "normal", t, t}),
                            L::array({"s2", "o", "https://youtu.be/b", "Deus", "B", nullptr, 180, "normal", t, t})})),
      statement(kGroup, {"g1", "o", "Louvor", 2, t}),
      rows(kLink, L::array({L::array({"s1", "g1"}), L::array({"missing", "g1"}), L::array({"s2", "g1"})})),
  });
  // Opened once and kept through all the batches; each query reads what is committed at that
  // moment.
  RawDb other(context.dirs.config / "harmonela.db");
  auto links = [&] { return other.scalar("SELECT count(*) FROM song_groups"); };

  auto atomic = call("db.execute_batch", {{"db", db}, {"statements", packed}, {"atomic", true}});
  ASSERT_FALSE(atomic.ok());
  EXPECT_EQ(atomic.error().message, "FOREIGN KEY constraint failed");
  // The songs came from an earlier entry than the failing one, so the rollback covers the whole
  // batch and not just the run that failed.
  EXPECT_EQ(other.scalar("SELECT count(*) FROM songs"), "0");

  auto kept = call("db.execute_batch", {{"db", db}, {"statements", packed}});
  ASSERT_FALSE(kept.ok());
  // Without `atomic` the same batch keeps both songs.
  EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM (SELECT id FROM songs ORDER BY id)"), "s1,s2");
  EXPECT_EQ(links(), "1");  // the row before the failing one, not the one after

  Json fixed = packed;
  // Removes only the link to the missing song from the third entry, leaving 2 + 1 + 2 = 5 rows.
  fixed[2]["rows"].erase(1);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", fixed}, {"atomic", true}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 5);
  // s1's link was already kept by the previous run and is replaced; s2's is new, which makes two.
  EXPECT_EQ(links(), "2");

  struct Bad {
    Json statement;
    const char* error;
  };
  // The third case passes a text where a row belongs, and the message speaks of `values` because
  // each row is checked as a list of values. The fourth has one value for a query with two
  // placeholders.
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
  // None of the refused statements wrote a link, including the first, whose row would have been
  // valid on its own.
  EXPECT_EQ(links(), "2");
}

TEST_F(DbBatchFromInterface, StagedPartsRunWhereTheBatchNamesThemOnce) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  const std::string t = kTime;
  using L = Json;
  // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
  // returns one. A failed staging yields a null handle.
  auto stage = [&](Json statements) {
    auto r = call("db.stage_batch", {{"statements", std::move(statements)}});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : Json();
  };
  auto staged = [](const Json& handle) { return Json{{"staged", handle}}; };
  RawDb other(context.dirs.config / "harmonela.db");
  auto count = [&](const char* table) { return other.scalar(std::string("SELECT count(*) FROM ") + table); };

  // The links need the songs before them and the ministry named in the
  // batch itself: each part runs in its place.
  const Json songs = stage(L::array({Json{
      {"query", kSong},
      {"rows", L::array({L::array({"s1", "o", "https://youtu.be/a", "Santo", "A", nullptr, 245, "normal", t, t}),
                         L::array({"s2", "o", "https://youtu.be/b", "Deus", "B", nullptr, 180, "normal", t, t})})}}}));
  // Staging must not run the statements: g1 does not exist yet, and the batch adds it between the
  // two parts.
  const Json links = stage(L::array({statement(kLink, {"s1", "g1"}), statement(kLink, {"s2", "g1"})}));
  ASSERT_NE(songs, links);
  const Json batch = L::array({staged(songs), statement(kGroup, {"g1", "o", "Louvor", 2, t}), staged(links)});
  auto ran = call("db.execute_batch", {{"db", db}, {"statements", batch}, {"atomic", true}});
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  // Rows inside the parts count like any others: two songs, one group and two links.
  EXPECT_EQ(ran.value(), 5);
  EXPECT_EQ(count("song_groups"), "2");

  // Used up: naming a part again writes nothing, not even the rest.
  auto again = call("db.execute_batch",
                    {{"db", db}, {"statements", L::array({statement(kGroup, {"g2", "o", "Infantil", 0, t}), staged(links)})}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "unknown staged part: " + links.dump());
  // g2 stands before the used-up part, and this batch is not atomic, yet g2 was not written.
  // Handles are therefore resolved before the first statement runs.
  EXPECT_EQ(count("groups"), "1");

  // A failing row inside a part undoes the whole batch, and the part is gone.
  const Json bad = stage(L::array({statement(kLink, {"missing", "g1"})}));
  const Json failing = L::array({statement(kGroup, {"g3", "o", "Jovens", 1, t}), staged(bad)});
  auto failed = call("db.execute_batch", {{"db", db}, {"statements", failing}, {"atomic", true}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("groups"), "1");
  // Sent again without `atomic`, where g3 would be kept if the part still existed and only its
  // link failed. The count staying at 1 shows that the failed batch had used the part up.
  EXPECT_FALSE(call("db.execute_batch", {{"db", db}, {"statements", failing}}).ok());
  EXPECT_EQ(count("groups"), "1");

  // A dropped part is gone too.
  const Json dropped = stage(L::array({statement(kGroup, {"g4", "o", "Coral", 1, t})}));
  // The answer tells whether there was a part to drop: true the first time, false once it is gone.
  EXPECT_EQ(call("db.drop_staged", {{"staged", dropped}}).value(), true);
  EXPECT_EQ(call("db.drop_staged", {{"staged", dropped}}).value(), false);
  EXPECT_FALSE(call("db.execute_batch", {{"db", db}, {"statements", L::array({staged(dropped)})}}).ok());

  struct Bad {
    const char* command;
    Json args;
    std::string error;
  };
  // Staging accepts a part that names another; the refusal comes only when a batch uses it. The
  // inner part is already used up, yet the error expected below is the one about nesting.
  const Json nested = stage(L::array({staged(songs)}));
  // The text "1" is no handle that was given out, and the error shows it as JSON, quotes included.
  const Bad refused[] = {
      {"db.stage_batch", {{"statements", "INSERT"}}, "invalid args: `statements` must be a list"},
      {"db.stage_batch", Json::object(), "invalid args: `statements` must be a list"},
      {"db.drop_staged", Json::object(), "invalid args: `staged` must be a handle"},
      {"db.execute_batch", {{"db", db}, {"statements", L::array({staged("1")})}}, "unknown staged part: \"1\""},
      {"db.execute_batch", {{"db", db}, {"statements", L::array({staged(nested)})}},
       "invalid args: a staged part names no other"},
  };
  for (const auto& c : refused) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(count("groups"), "1");
}

// Works on DbService directly, because the test has to supply the clock that decides when a part
// expires.
TEST(DbStagedParts, APartNoBatchTookIsDroppedAfterItsLife) {
  TempDir dir;
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // The clock lambda holds `now` by reference, so adding to the variable moves the service's time
  // without any waiting.
  DbService service(dir.path(), DbService::kDefaultConnections, [&now] { return now; });
  ASSERT_TRUE(service.load("sqlite:harmonela.db").ok());
  const Json statements = Json::array({Json{{"query", "CREATE TABLE kept (x)"}, {"values", Json::array()}}});
  auto old = service.stage_batch(statements);
  auto young = service.stage_batch(statements);
  // One second past the allowed life, for both parts, since they were staged at the same instant.
  now += DbService::kStagedLife + std::chrono::seconds(1);
  auto later = service.stage_batch(Json::array());  // the sweep runs as a part comes
  ASSERT_TRUE(old.ok() && young.ok() && later.ok());
  auto ran = service.execute_batch("sqlite:harmonela.db", Json::array({Json{{"staged", old.value()}}}));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, "unknown staged part: " + old.value().dump());
  // The part staged after the jump is within its life and still runs, so the sweep removes by age
  // and does not empty the store. An empty list is a valid part.
  EXPECT_TRUE(service.execute_batch("sqlite:harmonela.db", Json::array({Json{{"staged", later.value()}}})).ok());
}

TEST_F(DbBatchFromInterface, AtomicMustBeABoolean) {
  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  // No coercion: 1 and "yes" are refused like an object, even though the empty batch has nothing
  // to run.
  for (const Json& bad : {Json("yes"), Json(1), Json::object()}) {
    auto r = call("db.execute_batch", {{"db", db}, {"statements", Json::array()}, {"atomic", bad}});
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_EQ(r.error().message, "invalid args: `atomic` must be true or false");
  }
  auto plain = call("db.execute_batch", {{"db", db}, {"statements", Json::array()}, {"atomic", false}});
  EXPECT_TRUE(plain.ok());
}

}  // namespace
