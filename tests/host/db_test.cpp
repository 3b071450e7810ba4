/*
 * Exercises the database service on real SQLite files in a temporary directory, first through its
 * own methods and then through its registered commands. Most tests load an address, run SQL
 * through execute, select or a batch, and compare the JSON answer or the exact error text, so
 * changing a message breaks them. Calls need a load first, unless a read is told to open the
 * database itself. Some tests go below the service, to the connection pool or with a separate raw
 * connection, to check what its answers alone would not show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.hpp"
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/db/connection_pool.hpp"
#include "services/db/db_service.hpp"
#include "services/db/sql_values.hpp"

namespace fs = std::filesystem;
using namespace harmonela;
using namespace harmonela::testing_db;

namespace {

// Each test gets its own temporary directory and service, so no database carries over from one
// test to the next. The two helpers pass their results through ok and are for calls that must
// succeed; a test that expects a failure calls the service itself and reads the text with
// error_of.
class DbServiceTest : public ::testing::Test {
 protected:
  // Only names the directory and does not create it: the tests rely on load to make it, and one
  // checks that a refused address leaves it absent.
  fs::path config() const { return dir.path() / "config"; }
  Json select(const std::string& sql, Json values = Json::array()) {
    return ok(db.select(kDb, sql, values));
  }
  Json execute(const std::string& sql, Json values = Json::array()) {
    return ok(db.execute(kDb, sql, values));
  }

  static constexpr const char* kDb = "sqlite:test.db";
  // Must stay above the service: members are built in the order they are declared, and the
  // service's initializer calls config(), which reads this one. Destruction runs the other way, so
  // the service goes before its directory.
  TempDir dir;
  DbService db{config()};
};

TEST_F(DbServiceTest, AddressNamesAFileInTheConfigDirectory) {
  EXPECT_EQ(ok(db.file_for("sqlite:harmonela.db")), config() / "harmonela.db");
  EXPECT_EQ(ok(db.file_for("sqlite:other.sqlite")), config() / "other.sqlite");

  // Load answers the address it was given, not the path, and by then both the directory and the
  // file exist.
  EXPECT_EQ(ok(db.load("sqlite:harmonela.db")), "sqlite:harmonela.db");
  EXPECT_TRUE(fs::is_regular_file(config() / "harmonela.db"));
}

TEST_F(DbServiceTest, RefusesAddressesThatAreNotAPlainSqliteFileName) {
  // A scheme in capitals, either kind of slash, and the names "." and ".." are all refused. The
  // last entry hides a NUL in the name: its length of 13 is given because a plain literal would
  // stop at "sqlite:a".
  const std::string refused[] = {
      "",
      "harmonela.db",
      "postgres://localhost/harmonela",
      "mysql:harmonela.db",
      "SQLITE:harmonela.db",
      "sqlite:",
      "sqlite:.",
      "sqlite:..",
      "sqlite:../harmonela.db",
      "sqlite:..\\harmonela.db",
      "sqlite:a/b.db",
      "sqlite:/tmp/evil.db",
      "sqlite://harmonela.db",
      "sqlite:sub\\evil.db",
      "sqlite:evil..db/..",
      std::string("sqlite:a\0b.db", 13),
  };
  for (const auto& address : refused) {
    SCOPED_TRACE(address);
    EXPECT_EQ(error_of(db.load(address)), "invalid connection url: " + address);
  }
  // The refusal has to come before anything touches the disk, so not even the configuration
  // directory exists. The second path is where "../harmonela.db" would have landed.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(dir.path() / "harmonela.db"));
}

TEST_F(DbServiceTest, CallsBeforeLoadOrAfterCloseAreNotLoaded) {
  const std::string not_loaded = "database sqlite:test.db not loaded";
  EXPECT_EQ(error_of(db.execute(kDb, "SELECT 1", Json::array())), not_loaded);
  EXPECT_EQ(error_of(db.select(kDb, "SELECT 1", Json::array())), not_loaded);
  // Close tells whether there was something to close, so closing an unknown address gives false
  // and is no error.
  EXPECT_FALSE(db.close(kDb));

  ok(db.load(kDb));
  EXPECT_EQ(select("SELECT 1 AS one"), Json::parse(R"([{"one":1}])"));
  // Being loaded belongs to one address: test.db is open here, and other.db is still refused.
  EXPECT_EQ(error_of(db.select("sqlite:other.db", "SELECT 1", Json::array())),
            "database sqlite:other.db not loaded");

  EXPECT_TRUE(db.close(kDb));
  EXPECT_FALSE(db.close(kDb));
  EXPECT_EQ(error_of(db.select(kDb, "SELECT 1", Json::array())), not_loaded);
  // A closed address can be loaded again and then serves as before.
  ok(db.load(kDb));
  EXPECT_EQ(select("SELECT 2 AS two"), Json::parse(R"([{"two":2}])"));
}

// The start posts its first read together with the cache's load: the read
// may reach the service first, or while the load runs its migrations, and
// must see the database only once they are done.
TEST_F(DbServiceTest, AReadThatOpensWaitsForTheLoadUnderWayOrIsTheLoad) {
  constexpr auto opens = DbService::Opening::opens;
  // Slow enough for the read to come while it runs.
  const char* kBigTable =
      "CREATE TABLE numbers AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT 200000) SELECT x FROM c";
  const Json kCount = Json::parse(R"([{"n":200000}])");
  const char* kCountSql = "SELECT count(*) AS n FROM numbers";

  // Added before the load, because the load is what runs the migrations.
  db.add_migrations(kDb, {make_migration(1, "numbers", kBigTable)});
  // Starts as an error, so the check after the join passes only if the thread stored a real
  // answer. The thread writes it and this one reads it after join, so the two never touch it at
  // once.
  Result<std::string> loaded = make_error("not run");
  std::thread load([&] { loaded = db.load(kDb); });
  while (!fs::exists(config() / "test.db")) std::this_thread::yield();
  // The file's existence shows that the load has begun. A read let through before the migration
  // finished would find no numbers table, so the full count of 200000 proves that it waited.
  EXPECT_EQ(ok(db.select(kDb, kCountSql, Json::array(), opens)), kCount);
  load.join();
  EXPECT_EQ(ok(loaded), kDb);

  // First, before any load: it opens the database itself, and the load
  // that comes after finds it open, its migrations run once.
  const std::string other = "sqlite:other.db";
  db.add_migrations(other, {make_migration(1, "numbers", kBigTable)});
  EXPECT_EQ(ok(db.select(other, kCountSql, Json::array(), opens)), kCount);
  EXPECT_EQ(ok(db.load(other)), other);
  // One row in the migrations table means the load found the work done by the read and did not
  // repeat it.
  EXPECT_EQ(ok(db.select(other, "SELECT count(*) AS n FROM _harmonela_migrations", Json::array())),
            Json::parse(R"([{"n":1}])"));

  // A load that fails fails the read the same way, and the load after it.
  const std::string broken = "sqlite:broken.db";
  // The statement breaks off after its keyword, so the migration fails whenever it is run.
  db.add_migrations(broken, {make_migration(1, "bad", "CREATE TABLE")});
  const std::string failure = "while executing migration 1: incomplete input";
  // Nothing loaded this address before, so the read does the opening and reports the migration's
  // own error, not "not loaded". The load that follows must not take the failed opening for a
  // loaded database.
  EXPECT_EQ(error_of(db.select(broken, "SELECT 1", Json::array(), opens)), failure);
  EXPECT_EQ(error_of(db.load(broken)), failure);
}

TEST_F(DbServiceTest, LoadFailsWhenTheFileCannotBeADatabase) {
  fs::create_directories(config());
  // The stream is a temporary, closed at the end of this statement, so all 4096 bytes are in the
  // file before the load reads it.
  std::ofstream(config() / "junk.db") << std::string(4096, 'x');
  EXPECT_EQ(error_of(db.load("sqlite:junk.db")), "file is not a database");
  // A directory where the configuration directory should be.
  DbService blocked(config() / "junk.db" / "below");
  // A regular file stands where a parent directory is needed, so the directory cannot be made.
  // Only a part of the message is compared here.
  EXPECT_NE(error_of(blocked.load(kDb)).find("unable to create"), std::string::npos);
}

// How interface values are stored: what SQLite sees (its type and text).
TEST_F(DbServiceTest, BindsTextNumbersNullAndEverythingElseAsJsonText) {
  ok(db.load(kDb));
  struct Case {
    Json value;
    const char* type;
    Json back;
  };
  // Every number is bound as a double, so 9007199254740993, which is 2^53 + 1, comes back as
  // 9007199254740992. The text "42" stays text, and true becomes the text "true", not 1.
  const Case cases[] = {
      {"louvor", "text", "louvor"},
      {"", "text", ""},
      {"çãé ♪", "text", "çãé ♪"},
      {"42", "text", "42"},
      {42, "real", 42.0},
      {-7, "real", -7.0},
      {1.5, "real", 1.5},
      {9007199254740993ULL, "real", 9007199254740992.0},
      {nullptr, "null", nullptr},
      {true, "text", "true"},
      {false, "text", "false"},
      {Json::parse(R"([1,"a",null])"), "text", R"([1,"a",null])"},
      {Json::parse(R"({"a":{"b":[]}})"), "text", R"({"a":{"b":[]}})"},
      {Json::binary({0, 255, 7}), "blob", Json::binary({0, 255, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Both uses of ?1 name the same parameter, so one value is enough. No column is involved, so
    // no affinity changes the type that typeof reports.
    auto rows = select("SELECT ?1 AS v, typeof(?1) AS t", Json::array({c.value}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["t"], c.type);
    EXPECT_EQ(rows[0]["v"], c.back);
    // Compared apart from the value because the JSON library holds 42 and 42.0 to be equal;
    // without this line an integer coming back for a double would pass.
    EXPECT_EQ(rows[0]["v"].type(), c.back.type());
  }
}

// Numbers go in as REAL; the column's affinity decides what is stored, and
// rows come back with each storage class mapped to its JSON kind.
TEST_F(DbServiceTest, RowsKeepEachColumnsStorageClass) {
  ok(db.load(kDb));
  // The last column has no declared type, so it keeps a value just as it was bound, while the
  // others may convert it.
  execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, x)");
  execute("INSERT INTO t (n, r, s, b, x) VALUES (?, ?, ?, ?, ?)",
          Json::array({3, 2, 3.0, Json::binary({1, 2}), 4.25}));
  execute("INSERT INTO t (n, r, s, b, x) VALUES (?, ?, ?, ?, ?)",
          Json::array({3.5, nullptr, "txt", nullptr, "9"}));

  auto rows = select("SELECT * FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // All the numbers went in as doubles: 3 becomes the integer 3 in n, 2 stays 2.0 in r, and 3.0
  // becomes the text "3.0" in s. In the second row 3.5 stays a real even in the INTEGER column,
  // since converting it would lose the half.
  EXPECT_EQ(rows[0], (Json{{"id", 1}, {"n", 3}, {"r", 2.0}, {"s", "3.0"},
                           {"b", Json::binary({1, 2})}, {"x", 4.25}}));
  EXPECT_TRUE(rows[0]["n"].is_number_integer());
  EXPECT_TRUE(rows[0]["r"].is_number_float());
  EXPECT_EQ(rows[1], (Json{{"id", 2}, {"n", 3.5}, {"r", nullptr}, {"s", "txt"}, {"b", nullptr},
                           {"x", "9"}}));
  // A query that matches no row answers an empty list, not null.
  EXPECT_EQ(select("SELECT * FROM t WHERE id = ?", Json::array({99})), Json::array());
}

TEST_F(DbServiceTest, MalformedUtf8InTheDatabaseStillGivesAnAnswer) {
  ok(db.load(kDb));
  // The cast keeps the bytes as they are: ff can never occur in UTF-8, c3 is followed by "("
  // instead of a continuation byte, and e2 82 stops one byte short. The expected text therefore
  // has one mark for each of the first two and two for the last.
  auto rows = select("SELECT CAST(x'41ff42c328e282' AS TEXT) AS v");
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_EQ(rows[0]["v"], "A" + bad + "B" + bad + "(" + bad + bad);
  // The JSON library throws by default when it writes out malformed UTF-8, so an unrepaired value
  // would fail only later, when the answer is turned into text.
  EXPECT_NO_THROW(rows.dump());
}

TEST_F(DbServiceTest, Utf8RepairKeepsValidTextAndReplacesEachBadByte) {
  struct Case {
    std::string in, out;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"cora\xC3\xA7\xC3\xA3o \xE2\x99\xAA \xF0\x9F\x8E\xB5", "cora\xC3\xA7\xC3\xA3o \xE2\x99\xAA \xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", bad + bad},                  // overlong "/"
      {"\xE0\x80\xAF", bad + bad + bad},        // overlong, three bytes
      {"\xED\xA0\x80", bad + bad + bad},        // a lone surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
      {"end\xE2\x99", "end" + bad + bad},       // cut short
      {"\x80x", bad + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The marks count bytes, not sequences: the three bytes E0 80 AF give three marks, and the cut
    // E2 99 gives two.
    EXPECT_EQ(valid_utf8(c.in), c.out);
  }
}

// The answer is a pair: the rows changed by the call, then the last insert id. An UPDATE or DELETE
// leaves that id alone, so 3 is still reported after both; the two inserts in one text add up to 1
// + 2 rows and end at id 6.
TEST_F(DbServiceTest, ExecuteAnswersRowsAffectedAndLastInsertId) {
  ok(db.load(kDb));
  EXPECT_EQ(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"), Json::array({0, 0}));
  EXPECT_EQ(execute("INSERT INTO t (v) VALUES (?), (?), (?)", Json::array({"a", "b", "c"})),
            Json::array({3, 3}));
  EXPECT_EQ(execute("UPDATE t SET v = ? WHERE id >= ?", Json::array({"z", 2})),
            Json::array({2, 3}));
  EXPECT_EQ(execute("DELETE FROM t WHERE v = 'nothing'"), Json::array({0, 3}));
  // Several statements in one text run in turn, taking their values in order.
  EXPECT_EQ(execute("INSERT INTO t (v) VALUES (?); INSERT INTO t (v) VALUES (?), (?);",
                    Json::array({"d", "e", "f"})),
            Json::array({3, 6}));
  EXPECT_EQ(select("SELECT group_concat(v, '') AS v FROM t")[0]["v"], "azzdef");
  // A NUL ends the text, as it does for SQLite itself.
  EXPECT_EQ(execute(std::string("DELETE FROM t WHERE v = 'a'\0DELETE FROM t", 41)),
            Json::array({1, 6}));
  // Six rows less the one 'a'. Had the text after the NUL run as well, the table would be empty.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t")[0]["n"], 5);
}

TEST_F(DbServiceTest, ErrorsCarrySqliteTextAndWrongParameterCountsRunNothing) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (v TEXT NOT NULL)");
  struct Case {
    const char* sql;
    Json values;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT * FROM missing", Json::array(), "no such table: missing"},
      {"SELEC 1", Json::array(), "near \"SELEC\": syntax error"},
      {"INSERT INTO t VALUES (?)", Json::array({nullptr}), "NOT NULL constraint failed: t.v"},
      {"INSERT INTO t VALUES (?)", Json::array(),
       "wrong number of parameters: the query takes 1, 0 given"},
      {"INSERT INTO t VALUES (?)", Json::array({"a", "b"}),
       "wrong number of parameters: the query takes 1, 2 given"},
      {"INSERT INTO t VALUES ('a')", Json::object(), "invalid args: `values` must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(error_of(db.execute(kDb, c.sql, c.values)), c.message);
  }
  // None of the cases left a row, so the call with two values for one parameter did not insert the
  // first of them before it failed.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t")[0]["n"], 0);
}

// The page's SQL runs on the connection as it is sent: statements that would
// read, create or move another file are refused, whichever call carries them
// and however the file is named; everything else still runs.
TEST_F(DbServiceTest, StatementsThatReachOtherFilesAreRefused) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (v TEXT)");
  execute("INSERT INTO t VALUES ('mine')");
  const fs::path outside = dir.path() / "outside.db";
  {
    // The block closes this connection before the cases run, so the outside file is complete and
    // nothing here still holds it.
    RawDb other(outside);
    other.exec("CREATE TABLE secret (v TEXT); INSERT INTO secret VALUES ('theirs')");
  }
  const std::string copy = (dir.path() / "copy.db").string();
  const std::string o = outside.string();

  struct Case {
    const char* what;
    std::string sql;
    Json values;
  };
  const Case cases[] = {
      {"attach by name", "ATTACH '" + o + "' AS o", Json::array()},
      {"attach by parameter", "ATTACH ? AS o", Json::array({o})},
      {"attach as a URI", "ATTACH 'file:" + o + "?mode=ro' AS o", Json::array()},
      {"attach and read in one text", "ATTACH '" + o + "' AS o; SELECT * FROM o.secret", Json::array()},
      {"attach after a harmless statement", "SELECT 1; ATTACH '" + o + "' AS o", Json::array()},
      {"vacuum into a file", "VACUUM INTO '" + copy + "'", Json::array()},
      {"vacuum a schema into a parameter", "VACUUM main INTO ?", Json::array({copy})},
      {"detach", "DETACH main", Json::array()},
      {"temporary files elsewhere", "PRAGMA temp_store_directory = '" + dir.path().string() + "'",
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each text goes through both select and execute, so a refusal built into just one of them
    // would show.
    for (bool rows : {false, true}) {
      const std::string e = error_of(rows ? db.select(kDb, c.sql, c.values) : db.execute(kDb, c.sql, c.values));
      EXPECT_NE(e.find("are refused"), std::string::npos) << e;
    }
    // (Inside the batch's transaction VACUUM fails even earlier.)
    EXPECT_FALSE(db.execute_batch(kDb, Json::array({Json{{"query", c.sql}, {"values", c.values}}})).ok());
  }
  // Neither form of VACUUM INTO, literal or by parameter, got as far as creating its target.
  EXPECT_FALSE(fs::exists(copy));
  // Extensions cannot be loaded either.
  EXPECT_FALSE(db.select(kDb, "SELECT load_extension(?)", Json::array({o})).ok());

  // Ordinary work, a plain VACUUM (it uses a temporary database of its own)
  // and the pragmas the pool sets are untouched.
  execute("INSERT INTO t VALUES (?)", Json::array({"more"}));
  execute("VACUUM");
  execute("PRAGMA user_version = 7");
  EXPECT_EQ(select("SELECT v FROM t ORDER BY v"), Json::parse(R"([{"v":"mine"},{"v":"more"}])"));
  EXPECT_EQ(select("PRAGMA user_version"), Json::parse(R"([{"user_version":7}])"));
  // Read through a separate connection: the outside table still holds just its own row.
  EXPECT_EQ(RawDb(outside).column("SELECT v FROM secret"), std::vector<std::string>{"theirs"});
}

// Every connection the pool hands out enforces foreign keys and uses WAL
// with synchronous NORMAL, not just the first one.
TEST_F(DbServiceTest, EveryPooledConnectionIsSetUpAlike) {
  // The pool is opened here without the service, so the test makes the directory first.
  fs::create_directories(config());
  auto pool = ok(ConnectionPool::open(config() / "pool.db", 3));
  ASSERT_TRUE(pool);
  // All three leases are held at once, because a lease given back early could be handed out again
  // and the same connection checked three times. They are declared after the pool and so are
  // released before it goes.
  std::vector<ConnectionPool::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().message;
    leases.push_back(std::move(lease.value()));
  }
  for (auto& lease : leases) {
    auto settings = ok(run_sql(lease.get(),
                               "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) AS fk, "
                               "(SELECT journal_mode FROM pragma_journal_mode) AS mode, "
                               "(SELECT synchronous FROM pragma_synchronous) AS sync",
                               Json::array(), true));
    // A synchronous value of 1 is NORMAL. Foreign keys and synchronous are settings of a
    // connection, not of the file, so each connection has to be given them.
    EXPECT_EQ(settings.rows, Json::parse(R"([{"fk":1,"mode":"wal","sync":1}])"));
  }
  EXPECT_NE(leases[0].get(), leases[1].get());
}

// Writers on several connections wait for each other instead of failing
// with "database is locked", and nothing is lost.
TEST_F(DbServiceTest, ConcurrentWritersAllLand) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (who INTEGER, n INTEGER)");
  constexpr int kThreads = 6, kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted in an atomic and checked after the join. The reads between the
        // writes keep readers and writers on the file together.
        if (!db.execute(kDb, "INSERT INTO t VALUES (?, ?)", Json::array({w, i})).ok()) ++failures;
        if (!db.select(kDb, "SELECT count(*) FROM t", Json::array()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 150 inserts each must leave 900 rows.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t")[0]["n"], kThreads * kEach);
}

// Repeated texts reuse their prepared statement; it must see schema changes
// made in between and carry nothing over from the previous call.
TEST_F(DbServiceTest, RepeatedStatementsFollowSchemaChanges) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (a INTEGER)");
  // Kept in one string so that each use sends the same text and can meet the statement prepared
  // for the one before.
  const std::string insert = "INSERT INTO t (a) VALUES (?)";
  execute(insert, Json::array({1}));
  EXPECT_EQ(select("SELECT * FROM t"), Json::parse(R"([{"a":1}])"));
  execute("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  execute(insert, Json::array({2}));
  // The same SELECT text now has to answer two columns, and the row from before the change shows
  // the default 'x'.
  EXPECT_EQ(select("SELECT * FROM t"), Json::parse(R"([{"a":1,"b":"x"},{"a":2,"b":"x"}])"));
  // The value 2 from the previous call must not stay bound, or this would insert a second 2
  // instead of failing.
  EXPECT_EQ(error_of(db.execute(kDb, insert, Json::array())),
            "wrong number of parameters: the query takes 1, 0 given");
  execute("DROP TABLE t");
  EXPECT_EQ(error_of(db.select(kDb, "SELECT * FROM t", Json::array())), "no such table: t");
}

// A batch behaves as that many execute calls: each statement commits on its
// own, and the first failure stops it with that statement's error while the
// ones before it stay.
TEST_F(DbServiceTest, BatchAppliesInOrderAndStopsAtTheFirstFailure) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)");
  auto insert = [](const char* id, Json n) {
    return Json{{"query", "INSERT INTO t VALUES (?, ?)"}, {"values", Json::array({id, n})}};
  };
  // The answer is the number of statements run, not of rows changed.
  EXPECT_EQ(ok(db.execute_batch(kDb, Json::array({insert("a", 1), insert("b", 2)}))), 2);
  // "c" commits, the second "a" breaks the primary key, and "d" is never reached. The list below
  // shows it: c3 is there, a still has 1 and not 9, and d is missing.
  EXPECT_EQ(error_of(db.execute_batch(
                kDb, Json::array({insert("c", 3), insert("a", 9), insert("d", 4)}))),
            "UNIQUE constraint failed: t.id");
  EXPECT_EQ(select("SELECT group_concat(id || n, ' ') AS v FROM t ORDER BY id")[0]["v"],
            "a1 b2 c3");
  EXPECT_EQ(ok(db.execute_batch(kDb, Json::array())), 0);
  EXPECT_EQ(error_of(db.execute_batch(kDb, Json::object())),
            "invalid args: `statements` must be a list");
  EXPECT_EQ(error_of(db.execute_batch(kDb, Json::array({{{"values", Json::array()}}}))),
            "invalid args: `query` must be a string");
  // An empty batch still needs a loaded database: the address is checked even when there is
  // nothing to run.
  EXPECT_EQ(error_of(db.execute_batch("sqlite:none.db", Json::array())),
            "database sqlite:none.db not loaded");
}

// A call that leaves a transaction open must not keep the write lock on a
// pooled connection: the open transaction is undone when the call ends.
TEST_F(DbServiceTest, TransactionLeftOpenByACallIsRolledBack) {
  ok(db.load(kDb));
  execute("CREATE TABLE t (v TEXT)");
  // There is no COMMIT, yet the call itself succeeds, since each of its statements did.
  execute("BEGIN; INSERT INTO t VALUES ('never');");
  // The id of 1 shows that the earlier insert was undone: had 'never' stayed in the table, this
  // row would have got 2.
  EXPECT_EQ(execute("INSERT INTO t VALUES ('kept')"), Json::array({1, 1}));
  EXPECT_EQ(select("SELECT v FROM t"), Json::parse(R"([{"v":"kept"}])"));
}

// Reaches the service as the interface does, by command name and JSON arguments, with the context
// and registry that the handlers are registered in.
class DbCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the registration, so the service is registered with a context that already names
    // this test's directory.
    context.dirs.config = dir.path() / "com.harmonela.app";
    register_db_service(registry, context);
  }
  // Finds the handler and runs it on the test's own thread, with no permission check or worker
  // pool between. An unknown command becomes an error result, so a misspelt name fails the test
  // with a message.
  Result<Json> call(const std::string& command, Json args) {
    const Handler* handler = registry.find(command);
    if (!handler) return make_error("no handler for " + command);
    Call c;
    c.command = command;
    c.args = std::move(args);
    return (*handler)(c);
  }

  TempDir dir;
  ServiceContext context;
  CommandRegistry registry;
};

TEST_F(DbCommands, ServeTheCacheDatabaseWithItsMigrations) {
  EXPECT_EQ(registry.services(), std::vector<std::string>{"db"});
  // Compared as an ordered list, so adding, removing or moving a command means changing this line
  // too.
  EXPECT_EQ(registry.commands(),
            (std::vector<std::string>{"db.load", "db.execute", "db.select", "db.execute_batch",
                                      "db.stage_batch", "db.drop_staged", "db.close"}));

  const Json db = "sqlite:harmonela.db";
  // Without `load`, a select does not open the database, even though its migrations are already
  // registered.
  EXPECT_EQ(error_of(call("db.select", {{"db", db}, {"query", "SELECT 1"}, {"values", Json::array()}})),
            "database sqlite:harmonela.db not loaded");
  // `load: true` opens it first, migrations and all.
  EXPECT_EQ(ok(call("db.select", {{"db", db}, {"query", "SELECT count(*) AS n FROM songs"}, {"load", true}})),
            Json::parse(R"([{"n":0}])"));
  EXPECT_EQ(ok(call("db.load", {{"db", db}})), db);
  // Counts the migrations recorded as successful, so a new cache migration has to raise the 5
  // here.
  EXPECT_EQ(ok(call("db.select", {{"db", db},
                                  {"query", "SELECT count(*) AS n FROM _harmonela_migrations "
                                            "WHERE success"},
                                  {"values", Json::array()}})),
            Json::parse(R"([{"n":5}])"));
  EXPECT_EQ(ok(call("db.execute", {{"db", db},
                                   {"query", "INSERT INTO sync_metadata VALUES (?, ?)"},
                                   {"values", {"last_sync_o", "2026-03-01T09:00:00.000Z"}}})),
            Json::array({1, 1}));
  // The interface may leave out an empty parameter list.
  EXPECT_EQ(ok(call("db.select", {{"db", db}, {"query", "SELECT value FROM sync_metadata"}})),
            Json::parse(R"([{"value":"2026-03-01T09:00:00.000Z"}])"));
  EXPECT_EQ(ok(call("db.close", {{"db", db}})), true);
  EXPECT_EQ(ok(call("db.close", {{"db", db}})), false);
}

TEST_F(DbCommands, BadArgumentsAnswerWithAnError) {
  struct Case {
    const char* command;
    Json args;
    std::string message;
  };
  // Arguments are checked before the database is looked up: a select without a query complains
  // about the query although nothing is loaded. `load` must be a real boolean, so "yes" is
  // refused, and an execute without `values` gets past the argument checks to the "not loaded"
  // error.
  const Case cases[] = {
      {"db.load", Json::object(), "invalid args: `db` must be a string"},
      {"db.load", {{"db", 1}}, "invalid args: `db` must be a string"},
      {"db.load", Json::array(), "invalid args: expected an object"},
      {"db.load", {{"db", "sqlite:../x.db"}}, "invalid connection url: sqlite:../x.db"},
      {"db.select", {{"db", "sqlite:harmonela.db"}}, "invalid args: `query` must be a string"},
      {"db.select", {{"db", "sqlite:harmonela.db"}, {"query", "SELECT 1"}, {"load", "yes"}},
       "invalid args: `load` must be true or false"},
      {"db.select", {{"db", "sqlite:harmonela.db"}, {"query", "SELECT 1"}, {"load", false}},
       "database sqlite:harmonela.db not loaded"},
      {"db.execute", {{"db", "sqlite:harmonela.db"}, {"query", "SELECT 1"}},
       "database sqlite:harmonela.db not loaded"},
      {"db.close", {{"db", false}}, "invalid args: `db` must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = call(c.command, c.args);
    EXPECT_EQ(error_of(r), c.message);
  }
}

}  // namespace
