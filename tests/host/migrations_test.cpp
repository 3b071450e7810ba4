/*
 * Checks the schema migrations of the local song database, from their exact texts and SHA-384
 * digests to their effect on real SQLite files. A ProcessRun stands for one start of the program:
 * it registers a list of migrations with a new service, and load applies the ones that the file
 * has not recorded. RawDb then looks at, or tampers with, the same file past the service. The
 * later tests cover upgrades with data, repeated loads, failures and refused databases, and
 * finally the delete rules that the finished schema enforces.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "lib/migrations.hpp"
#include "services/db/db_service.hpp"
#include "services/db/migration.hpp"

namespace fs = std::filesystem;
using namespace harmonela;
using namespace harmonela::testing_db;

namespace {

// Two lower-case digits a byte, so 48 bytes give 96 characters. The case matters: the digests in
// the tables are lower case, and the bookkeeping query applies lower() to match. The buffer has
// room for two digits and the terminating zero.
std::string hex(const Sha384& digest) {
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The texts are recorded by digest in every installed database: any change,
// even a blank or a line end, makes those databases refuse to load.
TEST(MigrationTexts, HaveTheirExactLengthsAndDigests) {
  // What one migration must be, byte for byte. Changing a row here together with its text would
  // make the test pass while installed databases still refuse to load; a schema change needs a new
  // version instead.
  struct Expected {
    std::int64_t version;
    const char* description;
    std::size_t length;
    const char* sha384;
  };
  const Expected expected[] = {
      {1, "initial_schema", 1497,
       "26c6a2a563d64c814866974a9eaaf93a7073a904de6bc002d1a318cb9a04b64fad80a156a9f1c3042a17961d81"
       "cfeb38"},
      {2, "groups_color_index", 70,
       "db4d48ee24e28f1e2df187879be5d27774b6ee5a953956e75fca06d9bcf8830f3869bb21d7f5bb96c9972c9e32"
       "6e07fe"},
      {3, "song_type", 71,
       "dee3499c2c3baf24e2577c9c5a8420618515820127cf9e9f2e3b3ab0ffc28b68b6f06429a364eec506f021495d"
       "e7c134"},
      {4, "playlist_horario_e_secao", 1699,
       "84f9db53e4bf17cde2e13b74958524291f7711db70bf25174f816841e4df080c7429c7ec67c37358c617ad99c6"
       "070311"},
      {5, "song_loudness", 524,
       "d69822b9596da0e14f351544468b9af6496ef358d92079aacbdcb0607e0c6e6ae7ab7568d922646c5362578de4"
       "ae6062"},
  };
  const auto& list = cache_migrations();
  // An ASSERT, because the loop below indexes `expected` by the position in the list and would run
  // past its end if a migration were added without a row.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].description);
    EXPECT_EQ(list[i].version, expected[i].version);
    EXPECT_EQ(list[i].description, expected[i].description);
    EXPECT_EQ(list[i].sql.size(), expected[i].length);
    // The digest is computed anew from the text, and the next check compares the stored checksum
    // with the same value, so neither a changed text nor a checksum that no longer belongs to it
    // gets by.
    EXPECT_EQ(hex(sha384(list[i].sql)), expected[i].sha384);
    EXPECT_EQ(hex(list[i].checksum), expected[i].sha384);
  }
}

// Standard vectors, including inputs that end exactly at and just past the
// 128-byte block boundary, where padding mistakes show.
TEST(MigrationChecksum, IsStandardSha384) {
  struct Vector {
    std::string input;
    const char* digest;
  };
  // SHA-384 appends one marker byte and a 16-byte length. 111 bytes plus 17 fill one block of 128
  // exactly, 112 spill into a second, and 239 plus 17 fill two. An input of 128 bytes leaves a
  // final block of padding alone.
  const Vector vectors[] = {
      {"",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898"
       "b95b"},
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c8"
       "25a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91"
       "746039"},
      {std::string(111, 'a'),
       "3c37955051cb5c3026f94d551d5b5e2ac38d572ae4e07172085fed81f8466b8f90dc23a8ffcdea0b8d8e58e8fd"
       "acc80a"},
      {std::string(112, 'a'),
       "187d4e07cb306103c69967bf544d0dfbe9042577599c73c330abc0cb64c61236d5ed565ee19119d8c31779a38f"
       "791fcd"},
      {std::string(128, 'a'),
       "edb12730a366098b3b2beac75a3bef1b0969b15c48e2163c23d96994f8d1bef760c7e27f3c464d3829f56c0d53"
       "808b0b"},
      {std::string(239, 'a'),
       "e247c35f4bc1aa38026f8880c8c97305545d00d3f859e00c57d1c1f0a176b3c6b749c4eb081f08bd0fba500969"
       "cd056a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(hex(sha384(v.input)), v.digest);
  }
}

// The list as an older build would have had it, for making a database that still has migrations
// ahead of it. `n` must not exceed the length of the full list.
std::vector<Migration> first_migrations(std::size_t n) {
  const auto& all = cache_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

// One process run of the program: a fresh service with the given list.
class ProcessRun {
 public:
  // Registering the list does not touch the disk: the fresh-install test finds no directory until
  // load has run.
  ProcessRun(const fs::path& config, std::vector<Migration> list) : service(config) {
    service.add_migrations(kCacheDatabase, std::move(list));
  }
  // May be called again in the same run; the tests rely on a second call giving the same outcome,
  // whether success or error.
  Result<std::string> load() { return service.load(kCacheDatabase); }
  DbService service;
};

// Each test works in a temporary directory of its own. The configuration directory inside it does
// not exist at first, so a test that opens the file with RawDb before any load has to create it.
class MigrationRunner : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "config" / "com.harmonela.app"; }
  fs::path file() const { return config() / "harmonela.db"; }

  // Rows of the bookkeeping table as "version|description|success|checksum|time>=0".
  std::vector<std::string> bookkeeping() {
    // Reads the file past the service, so the tests see what was really stored and not what the
    // service reports.
    RawDb raw(file());
    return raw.column(
        "SELECT version || '|' || description || '|' || success || '|' || lower(hex(checksum)) || "
        "'|' || (execution_time >= 0) || '|' || (installed_on IS NOT NULL) "
        "FROM _harmonela_migrations ORDER BY version");
  }
  // The rows that `n` completed migrations should leave. Version 2 gives
  // "2|groups_color_index|1|", its digest, then "|1|1"; the last two flags say that the execution
  // time is not negative and that the installation time is set.
  std::vector<std::string> expected_bookkeeping(std::size_t n) {
    std::vector<std::string> rows;
    for (const auto& m : first_migrations(n))
      rows.push_back(std::to_string(m.version) + "|" + m.description + "|1|" + hex(m.checksum) +
                     "|1|1");
    return rows;
  }
  // Each column as name|type|not null|default|key. The last number is the place in the primary
  // key, counted from 1, with 0 for columns outside it: "group_id|TEXT|1||2" is a required column
  // and the second part of the key.
  std::vector<std::string> columns(RawDb& raw, const std::string& table) {
    return raw.column("SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                      "coalesce(dflt_value, '') || '|' || pk FROM pragma_table_info('" +
                      table + "')");
  }

  TempDir dir;
};

TEST_F(MigrationRunner, FreshInstallCreatesDirectoryFileAndWholeSchema) {
  ASSERT_FALSE(fs::exists(config()));
  ProcessRun run(config(), cache_migrations());
  EXPECT_EQ(ok(run.load()), kCacheDatabase);
  ASSERT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(bookkeeping(), expected_bookkeeping(5));

  RawDb raw(file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"_harmonela_migrations", "groups", "orgs", "playlist_songs",
                                      "playlists", "song_groups", "song_loudness", "songs",
                                      "sync_metadata"}));
  // SQLite makes indexes of its own for primary keys and unique columns, named sqlite_autoindex
  // and so on. They are left out, so the list holds the indexes that the migrations create.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' "
                       "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
            (std::vector<std::string>{"idx_groups_org_id", "idx_playlists_org_id",
                                      "idx_songs_org_id"}));

  using Cols = std::vector<std::string>;
  // The text ids show 0 for "not null" although they are primary keys, because SQLite does not
  // imply NOT NULL for such keys. In the composite keys the columns show 1, since they are
  // declared so.
  const std::pair<const char*, Cols> schema[] = {
      {"orgs", {"id|TEXT|0||1", "name|TEXT|1||0", "owner_id|TEXT|1||0", "updated_at|TEXT|1||0"}},
      {"songs",
       {"id|TEXT|0||1", "org_id|TEXT|1||0", "youtube_url|TEXT|1||0", "title|TEXT|1||0",
        "artist|TEXT|1||0", "thumbnail_url|TEXT|0||0", "duration_seconds|INTEGER|0||0",
        "created_at|TEXT|1||0", "updated_at|TEXT|1||0", "song_type|TEXT|1|'normal'|0"}},
      {"groups",
       {"id|TEXT|0||1", "org_id|TEXT|1||0", "name|TEXT|1||0", "updated_at|TEXT|1||0",
        "color_index|INTEGER|1|0|0"}},
      {"song_groups", {"song_id|TEXT|1||1", "group_id|TEXT|1||2"}},
      {"playlists",
       {"id|TEXT|0||1", "org_id|TEXT|1||0", "name|TEXT|1||0", "created_at|TEXT|1||0",
        "updated_at|TEXT|1||0", "scheduled_at|TEXT|0||0", "scheduled_end|TEXT|0||0"}},
      {"playlist_songs",
       {"playlist_id|TEXT|1||1", "section_id|TEXT|1||2", "song_id|TEXT|1||3",
        "position|INTEGER|1||0", "group_id|TEXT|0||0", "section_label|TEXT|0||0"}},
      {"sync_metadata", {"key|TEXT|0||1", "value|TEXT|1||0"}},
      {"song_loudness",
       {"song_id|TEXT|0||1", "file_size|INTEGER|1||0", "file_mtime_ms|INTEGER|1||0",
        "integrated_lufs|REAL|1||0", "true_peak_dbtp|REAL|1||0", "measured_at|TEXT|1||0"}},
      {"_harmonela_migrations",
       {"version|BIGINT|0||1", "description|TEXT|1||0",
        "installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0", "success|BOOLEAN|1||0",
        "checksum|BLOB|1||0", "execution_time|BIGINT|1||0"}},
  };
  for (const auto& [table, cols] : schema) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns(raw, table), cols);
  }

  // Gives lines such as "song_id>songs.id CASCADE". The quotes are needed because from, table and
  // to are SQL keywords, and the ordering makes the result independent of the order in which
  // SQLite lists the keys.
  auto foreign_keys = [&](const char* table) {
    return raw.column(std::string("SELECT \"from\" || '>' || \"table\" || '.' || \"to\" || ' ' || "
                                  "on_delete FROM pragma_foreign_key_list('") +
                      table + "') ORDER BY \"from\"");
  };
  EXPECT_EQ(foreign_keys("song_groups"),
            (Cols{"group_id>groups.id CASCADE", "song_id>songs.id CASCADE"}));
  EXPECT_EQ(foreign_keys("playlist_songs"),
            (Cols{"group_id>groups.id SET NULL", "playlist_id>playlists.id CASCADE",
                  "song_id>songs.id CASCADE"}));
  EXPECT_EQ(foreign_keys("song_loudness"), (Cols{"song_id>songs.id CASCADE"}));
}

TEST_F(MigrationRunner, VersionThreeServicesGetTimesAndEverySongItsOwnSection) {
  {
    // Builds a database as of version 3 and fills it. The block ends this run before the upgrade,
    // so the second service starts from the file alone.
    ProcessRun run(config(), first_migrations(3));
    ok(run.load());
    auto exec = [&](const char* sql) { ok(run.service.execute(kCacheDatabase, sql, Json::array())); };
    exec("INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, updated_at) VALUES "
         "('s1','o','u1','A','x','c','u'), ('s2','o','u2','B','x','c','u'), "
         "('s3','o','u3','C','x','c','u')");
    // `scheduled_date` exists at version 3 but not in the final schema. One service has a date and
    // one has none, because the upgrade must derive times for both.
    exec("INSERT INTO playlists (id, org_id, name, scheduled_date, created_at, updated_at) VALUES "
         "('dated','o','Culto','2026-03-01','c','u'), ('undated','o','Ensaio',NULL,'c','u')");
    // The gaps between the positions are deliberate: the upgrade must keep 0, 5 and 7 and not
    // number the entries anew.
    exec("INSERT INTO playlist_songs (playlist_id, song_id, position) VALUES "
         "('dated','s1',0), ('dated','s2',5), ('dated','s3',7), ('undated','s1',3)");
  }
  EXPECT_EQ(bookkeeping(), expected_bookkeeping(3));

  RawDb clock(file());
  // A service without a date gets the current UTC day. The day is read before and after the load,
  // so a run that passes midnight still finds its result among the two accepted ones.
  std::string day_before = clock.scalar("SELECT strftime('%Y-%m-%d', 'now')");
  ProcessRun run(config(), cache_migrations());
  ok(run.load());
  std::string day_after = clock.scalar("SELECT strftime('%Y-%m-%d', 'now')");
  EXPECT_EQ(bookkeeping(), expected_bookkeeping(cache_migrations().size()));

  RawDb raw(file());
  // Joining with || gives NULL when either side is NULL, so a missing start or end cannot match.
  // The date is kept, with 09:00 to 11:00 as its time.
  EXPECT_EQ(raw.scalar("SELECT scheduled_at || ' ' || scheduled_end FROM playlists "
                       "WHERE id = 'dated'"),
            "2026-03-01T09:00:00Z 2026-03-01T11:00:00Z");
  std::string undated = raw.scalar(
      "SELECT scheduled_at || ' ' || scheduled_end FROM playlists WHERE id = 'undated'");
  EXPECT_TRUE(undated == day_before + "T09:00:00Z " + day_before + "T11:00:00Z" ||
              undated == day_after + "T09:00:00Z " + day_after + "T11:00:00Z")
      << undated;

  // coalesce puts a word in place of NULL; otherwise one missing group or label would turn the
  // whole line into NULL.
  auto entries = raw.column(
      "SELECT song_id || ' ' || position || ' ' || coalesce(group_id, 'no-group') || ' ' || "
      "coalesce(section_label, 'no-label') FROM playlist_songs WHERE playlist_id = 'dated' "
      "ORDER BY position");
  EXPECT_EQ(entries, (std::vector<std::string>{"s1 0 no-group no-label", "s2 5 no-group no-label",
                                               "s3 7 no-group no-label"}));
  auto sections = raw.column("SELECT section_id FROM playlist_songs");
  ASSERT_EQ(sections.size(), 4u);
  // Eight, four, four, four and twelve lower-case hex digits. Only this shape is tested, not the
  // version digits of a UUID.
  const std::regex uuid_shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (const auto& id : sections) EXPECT_TRUE(std::regex_match(id, uuid_shape)) << id;
  // A set drops duplicates, so equal sizes mean that the four entries, across both services, have
  // four different sections.
  EXPECT_EQ(std::set<std::string>(sections.begin(), sections.end()).size(), sections.size());
}

TEST_F(MigrationRunner, LoadingAgainAppliesNothingInTheSameRunOrALaterOne) {
  ProcessRun first(config(), cache_migrations());
  ok(first.load());
  // Includes the installation and execution times, which a migration applied a second time would
  // be likely to change even if its version and checksum stayed the same.
  auto snapshot = [&] {
    RawDb raw(file());
    return raw.column("SELECT version || installed_on || execution_time || hex(checksum) "
                      "FROM _harmonela_migrations ORDER BY version");
  };
  auto before = snapshot();
  ASSERT_EQ(before.size(), cache_migrations().size());

  EXPECT_EQ(ok(first.load()), kCacheDatabase);
  EXPECT_EQ(snapshot(), before);
  first.service.close(kCacheDatabase);
  EXPECT_EQ(ok(first.load()), kCacheDatabase);  // reopening does not rerun the list
  EXPECT_EQ(snapshot(), before);

  // This run holds a full list that it has not worked through, so it is the rows in the file that
  // keep it from applying anything.
  ProcessRun later(config(), cache_migrations());
  EXPECT_EQ(ok(later.load()), kCacheDatabase);
  EXPECT_EQ(snapshot(), before);
}

// What every installed database sees: the row is first written with -1 and
// the time is filled in only after the migration's transaction committed.
TEST_F(MigrationRunner, ExecutionTimeIsWrittenAsMinusOneThenUpdated) {
  // RawDb opens the file before the service has run, so the directory has to be there already.
  fs::create_directories(config());
  {
    RawDb raw(file());
    // The bookkeeping table is made ahead of the run so that a trigger can watch it; the runner
    // must accept a table that exists. For each new row the trigger notes the time as first
    // written and whether the `songs` table was there at that moment.
    raw.exec(
        "CREATE TABLE _harmonela_migrations (version BIGINT PRIMARY KEY, description TEXT NOT "
        "NULL, installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT "
        "NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
        "CREATE TABLE seen (version INTEGER, execution_time INTEGER, in_schema INTEGER);"
        "CREATE TRIGGER on_insert AFTER INSERT ON _harmonela_migrations BEGIN "
        "INSERT INTO seen VALUES (new.version, new.execution_time, "
        "(SELECT count(*) FROM sqlite_master WHERE name = 'songs')); END;");
  }
  ProcessRun run(config(), cache_migrations());
  ok(run.load());
  RawDb raw(file());
  // The row goes in together with the migration's own statements.
  EXPECT_EQ(raw.column("SELECT version || ':' || execution_time || ':' || in_schema FROM seen"),
            (std::vector<std::string>{"1:-1:1", "2:-1:1", "3:-1:1", "4:-1:1", "5:-1:1"}));
  // By the end the -1 of all five rows has been replaced by a measured time above zero.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM _harmonela_migrations WHERE execution_time > 0"), "5");
}

TEST_F(MigrationRunner, FailingStatementRollsBackItsMigrationAndKeepsEarlierOnes) {
  auto list = cache_migrations();
  // The first statement succeeds and the second fails. That `extra` is missing afterwards shows
  // that the two share a transaction, while the five migrations before it had already been
  // committed.
  list.push_back(make_migration(99, "broken",
                                "CREATE TABLE extra (x);\nINSERT INTO nope VALUES (1);\n"));
  ProcessRun run(config(), list);
  EXPECT_EQ(error_of(run.load()), "while executing migration 99: no such table: nope");
  EXPECT_EQ(bookkeeping(), expected_bookkeeping(cache_migrations().size()));
  RawDb raw(file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "0");
}

// Each fault is planted in a fully migrated database; the next run's load
// must fail with the fault's message, leave the database as it was, keep
// failing for the rest of that run (the list is consumed), and leave the
// service unusable rather than serve a schema it could not vouch for.
TEST_F(MigrationRunner, RefusesDatabasesItCannotVouchFor) {
  // One way for file and build to disagree. An empty `tamper` leaves the file alone, and an empty
  // `change_list` means that the next run brings the unchanged list.
  struct Case {
    const char* name;
    const char* tamper;  // SQL run on the migrated file
    std::function<void(std::vector<Migration>&)> change_list;
    std::string message;
  };
  // Where two versions are at fault, the rows are given with the higher one first, and the message
  // must name the lower: 7 rather than 9, and 2 rather than 4. The changed text differs by a
  // single trailing blank, which is enough to alter its digest.
  const Case cases[] = {
      {"recorded checksum differs", "UPDATE _harmonela_migrations SET checksum = zeroblob(48) "
       "WHERE version = 2", nullptr, "migration 2 was previously applied but has been modified"},
      {"text in the build differs", "",
       [](std::vector<Migration>& l) { l[2] = make_migration(3, "song_type", l[2].sql + " "); },
       "migration 3 was previously applied but has been modified"},
      {"version from a newer build",
       "INSERT INTO _harmonela_migrations (version, description, success, checksum, "
       "execution_time) VALUES (9, 'future', 1, zeroblob(48), 10), "
       "(7, 'future', 1, zeroblob(48), 10)",
       nullptr, "migration 7 was previously applied but is missing in the resolved migrations"},
      {"unfinished migrations",
       "UPDATE _harmonela_migrations SET success = FALSE WHERE version IN (4, 2)", nullptr,
       "migration 2 is partially applied; fix it and remove its row from the "
       "_harmonela_migrations table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from no database at all, so a fault planted by one cannot reach the next.
    fs::remove_all(config(), ec);
    {
      ProcessRun install(config(), cache_migrations());
      ok(install.load());
    }
    RawDb(file()).exec(c.tamper);
    // quote() writes a blob as a hex literal, so the checksums can be compared as text, before and
    // after the refused loads.
    auto before = RawDb(file()).column("SELECT quote(version) || quote(success) || "
                                       "quote(checksum) FROM _harmonela_migrations");

    auto list = cache_migrations();
    if (c.change_list) c.change_list(list);
    ProcessRun run(config(), list);
    EXPECT_EQ(error_of(run.load()), c.message);
    // The second load must repeat the first error. A success here would mean that the service had
    // skipped the checks once its list was used up.
    EXPECT_EQ(error_of(run.load()), c.message);
    // After a refused load the database does not count as open, so even a query that touches no
    // table is turned away.
    EXPECT_EQ(error_of(run.service.select(kCacheDatabase, "SELECT 1", Json::array())),
              "database sqlite:harmonela.db not loaded");
    EXPECT_EQ(RawDb(file()).column("SELECT quote(version) || quote(success) || quote(checksum) "
                                   "FROM _harmonela_migrations"),
              before);
  }
}

TEST_F(MigrationRunner, UnfinishedRowBlocksUntilRemoved) {
  {
    ProcessRun install(config(), cache_migrations());
    ok(install.load());
  }
  RawDb(file()).exec("UPDATE _harmonela_migrations SET success = FALSE WHERE version = 4");
  {
    ProcessRun run(config(), cache_migrations());
    // Only the start of the message is compared, since the full wording is covered by the test
    // above.
    EXPECT_NE(error_of(run.load()).find("migration 4 is partially applied"), std::string::npos);
    // Repairing it during the run does not help: the list was consumed.
    RawDb(file()).exec("DELETE FROM _harmonela_migrations WHERE version = 4");
    EXPECT_NE(error_of(run.load()).find("migration 4 is partially applied"), std::string::npos);
  }
  // Migration 4's schema is already there, so re-running it fails; that is
  // the fix the operator has to make, and the runner reports it.
  ProcessRun next(config(), cache_migrations());
  // A new run has its list again and finds no row for version 4, so it starts that migration and
  // stops at the first column that is already there.
  EXPECT_EQ(error_of(next.load()),
            "while executing migration 4: duplicate column name: scheduled_at");
}

// The cache's delete rules, on a fully migrated database through the service
// (so with the service's own connection settings).
class MigrationSchemaCascades : public MigrationRunner {
 protected:
  // The base class has already made the temporary directory when `run` is built from config(), so
  // all that is left here is to load the schema.
  void SetUp() override { ASSERT_TRUE(run.load().ok()); }
  // Clears and refills the tables, so that several cases can share one migrated database. Song s1
  // is in service p1 twice, under sections a and b with different groups, which lets the cases
  // tell a removed entry from one that merely loses its group.
  void seed() {
    exec("DELETE FROM playlist_songs; DELETE FROM song_groups; DELETE FROM songs; "
         "DELETE FROM groups; DELETE FROM playlists");
    exec("INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, updated_at) "
         "VALUES ('s1','o','u','One','x','c','u'), ('s2','o','u','Two','x','c','u')");
    exec("INSERT INTO groups (id, org_id, name, updated_at) VALUES ('g1','o','Louvor','u'), "
         "('g2','o','Kids','u')");
    exec("INSERT INTO song_groups VALUES ('s1','g1'), ('s1','g2'), ('s2','g1')");
    exec("INSERT INTO playlists (id, org_id, name, created_at, updated_at) VALUES "
         "('p1','o','Culto','c','u'), ('p2','o','Ensaio','c','u')");
    exec("INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id) VALUES "
         "('p1','a','s1',0,'g1'), ('p1','a','s2',1,'g1'), ('p1','b','s1',2,'g2'), "
         "('p2','c','s2',0,NULL)");
  }
  // The text may hold several statements, as the deletes in seed() do; a failure in them is
  // reported through ok().
  void exec(const std::string& sql) {
    ok(run.service.execute(kCacheDatabase, sql, Json::array()));
  }
  // The query has to name its column `v` and yield text, because the value is looked up by that
  // name and read as a string.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : ok(run.service.select(kCacheDatabase, sql, Json::array())))
      out.push_back(row["v"].get<std::string>());
    return out;
  }

  ProcessRun run{config(), cache_migrations()};
};

TEST_F(MigrationSchemaCascades, DeletesAndReplacementsFollowTheRules) {
  using Rows = std::vector<std::string>;
  // A statement run on the seeded data and what should be left of it. An entry reads service,
  // section, song and group, with a dash for no group.
  struct Case {
    const char* statement;
    Rows song_groups;
    Rows entries;
    Rows survivors;  // songs, groups and services left
  };
  // The seeded links, for the case that deletes a service: its entries go, but songs and groups
  // keep their connection.
  const Rows all_links{"s1 g1", "s1 g2", "s2 g1"};
  // Deleting a song removes its links and entries, while deleting a group removes its links and
  // leaves the entries without a group. INSERT OR REPLACE follows the same rules, because SQLite
  // deletes the old row before it inserts the new one: s1 survives but has lost its groups and its
  // places in services.
  const Case cases[] = {
      {"DELETE FROM songs WHERE id = 's1'", {"s2 g1"}, {"p1 a s2 g1", "p2 c s2 -"},
       {"g1", "g2", "p1", "p2", "s2"}},
      {"DELETE FROM groups WHERE id = 'g1'", {"s1 g2"},
       {"p1 a s1 -", "p1 a s2 -", "p1 b s1 g2", "p2 c s2 -"}, {"g2", "p1", "p2", "s1", "s2"}},
      {"DELETE FROM playlists WHERE id = 'p1'", all_links, {"p2 c s2 -"},
       {"g1", "g2", "p2", "s1", "s2"}},
      {"INSERT OR REPLACE INTO songs (id, org_id, youtube_url, title, artist, created_at, "
       "updated_at) VALUES ('s1','o','u','One again','x','c','u2')",
       {"s2 g1"}, {"p1 a s2 g1", "p2 c s2 -"}, {"g1", "g2", "p1", "p2", "s1", "s2"}},
      {"INSERT OR REPLACE INTO groups (id, org_id, name, updated_at) "
       "VALUES ('g1','o','Louvor 2','u2')",
       {"s1 g2"}, {"p1 a s1 -", "p1 a s2 -", "p1 b s1 g2", "p2 c s2 -"},
       {"g1", "g2", "p1", "p2", "s1", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    seed();
    exec(c.statement);
    EXPECT_EQ(column("SELECT song_id || ' ' || group_id AS v FROM song_groups ORDER BY v"),
              c.song_groups);
    EXPECT_EQ(column("SELECT playlist_id || ' ' || section_id || ' ' || song_id || ' ' || "
                     "coalesce(group_id, '-') AS v FROM playlist_songs ORDER BY v"),
              c.entries);
    EXPECT_EQ(column("SELECT id AS v FROM songs UNION ALL SELECT id FROM groups "
                     "UNION ALL SELECT id FROM playlists ORDER BY v"),
              c.survivors);
  }
}

// A song's measurement describes its file on this computer: it goes with the
// song, survives the song's update in place (as the sync writes it), and
// names only songs the cache holds.
TEST_F(MigrationSchemaCascades, LoudnessGoesWithItsSong) {
  // Provides songs s1 and s2, which have to exist before a measurement can refer to them.
  seed();
  exec("DELETE FROM song_loudness");
  exec("INSERT INTO song_loudness VALUES ('s1', 100, 1700000000000, -14.2, -0.3, 't'), "
       "('s2', 200, 1700000000001, -20.5, -6.0, 't')");
  // ON CONFLICT DO UPDATE changes the row where it stands and deletes nothing, so the cascade does
  // not run and the measurement of s1 stays. INSERT OR REPLACE would have removed it.
  exec("INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, updated_at) VALUES "
       "('s1','o','u','One again','x','c','u2') ON CONFLICT (id) DO UPDATE SET title = excluded.title");
  exec("DELETE FROM songs WHERE id = 's2'");
  // One line is left: s2 took its measurement with it, and that of s1 still has its first values.
  EXPECT_EQ(column("SELECT song_id || ' ' || file_size || ' ' || integrated_lufs AS v FROM song_loudness"),
            (std::vector<std::string>{"s1 100 -14.2"}));
  // No song has this id, so the foreign key must reject the row. This also shows that the
  // service's own connection has foreign keys switched on, which SQLite does not do by default.
  EXPECT_FALSE(run.service
                   .execute(kCacheDatabase,
                            "INSERT INTO song_loudness VALUES ('nope', 1, 1, -14, -1, 't')", Json::array())
                   .ok());
}

}  // namespace
