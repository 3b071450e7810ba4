// A cache database that SQLite finds damaged is set aside beside itself and
// made anew by its migrations, on its load or on a later call, unless
// another running instance uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.hpp"
#include "lib/migrations.hpp"
#include "services/db/damage.hpp"
#include "services/db/db_service.hpp"

namespace fs = std::filesystem;
using namespace harmonela;
using namespace harmonela::testing_db;

namespace {

// 2026-12-18 14:30:05 UTC
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797604205));
constexpr const char* kKeptName = "harmonela.db.danificado-20261218-143005";

// One run of the program over the configuration directory.
struct ProgramRun {
  explicit ProgramRun(const fs::path& config) : service(config, DbService::kDefaultConnections, [] { return kNow; }) {
    service.add_migrations(kCacheDatabase, cache_migrations());
  }
  Result<std::string> load() { return service.load(kCacheDatabase); }
  Result<Json> select(const std::string& sql) { return service.select(kCacheDatabase, sql, Json::array()); }
  DbService service;
};

std::string notice_for(const fs::path& kept) { return std::string(kRebuiltNotice) + kept.string(); }

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DamagedCache : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "com.harmonela.app"; }
  fs::path file() const { return config() / "harmonela.db"; }
  fs::path kept() const { return config() / kKeptName; }

  // A cache as a run leaves it: migrated, a church's songs in it (enough to
  // fill many pages), every connection closed.
  void fill() {
    ProgramRun run(config());
    ok(run.load());
    Json statements = Json::array();
    for (int i = 0; i < 2000; ++i)
      statements.push_back({{"query", "INSERT INTO songs (id, org_id, youtube_url, title, artist, created_at, "
                                      "updated_at) VALUES (?, 'org', 'u', ?, 'a', 't', 't')"},
                            {"values", {"song-" + std::to_string(i), std::string(200, 'x')}}});
    ok(run.service.execute_batch(kCacheDatabase, statements));
    ok(run.service.execute(kCacheDatabase, "INSERT INTO sync_metadata VALUES ('last_sync_org', 'x')",
                           Json::array()));
  }

  static void cut_in_half(const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }
  static void overwrite(const fs::path& f) {
    auto size = fs::file_size(f);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(size, '\x5a');
  }

  // The schema made anew and empty: no church, no last-sync mark.
  void expect_fresh(ProgramRun& run) {
    EXPECT_EQ(ok(run.select("SELECT count(*) AS n FROM _harmonela_migrations WHERE success")),
              Json::parse(R"([{"n":5}])"));
    EXPECT_EQ(ok(run.select("SELECT count(*) AS n FROM songs")), Json::parse(R"([{"n":0}])"));
    EXPECT_EQ(ok(run.select("SELECT count(*) AS n FROM sync_metadata")), Json::parse(R"([{"n":0}])"));
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(config())) out.insert(entry.path().filename().string());
    return out;
  }

  TempDir dir;
};

// The two ways the issue was reproduced, between two runs: the next load
// finds them. A file damaged under a running program is found by the first
// read that reaches a bad page.
TEST_F(DamagedCache, IsSetAsideAndMadeAnewWhereverTheDamageShows) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool while_running;
  };
  for (const Case& c : {Case{"overwritten", overwrite, false}, Case{"cut in half", cut_in_half, false},
                        Case{"cut in half while running", cut_in_half, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    fill();
    ProgramRun run(config());
    std::string damaged;
    if (!c.while_running) {
      c.damage(file());
      damaged = bytes_of(file());
      EXPECT_EQ(error_of(run.load()), notice_for(kept()));
    } else {
      EXPECT_EQ(ok(run.load()), kCacheDatabase);
      c.damage(file());
      damaged = bytes_of(file());
      EXPECT_EQ(error_of(run.select("SELECT title FROM songs")), notice_for(kept()));
      // Until a load has answered it, every call says so: a writer that read
      // the old file must not go on in the new one unaware.
      EXPECT_EQ(error_of(run.service.execute(kCacheDatabase, "INSERT INTO sync_metadata VALUES ('k', 'v')",
                                             Json::array())),
                notice_for(kept()));
      EXPECT_EQ(error_of(run.load()), notice_for(kept()));
    }
    EXPECT_EQ(ok(run.load()), kCacheDatabase);
    expect_fresh(run);
    // Kept byte for byte for whoever wants to look at it.
    EXPECT_EQ(bytes_of(kept()), damaged);
  }
}

// The start's first read, posted with the load, may be the one that opens
// the damaged file: it answers the notice, but the load still tells it.
TEST_F(DamagedCache, TheFirstReadThatOpensLeavesTheNoticeToTheLoad) {
  fill();
  overwrite(file());
  ProgramRun run(config());
  const char* kSql = "SELECT count(*) AS n FROM songs";
  EXPECT_EQ(error_of(run.service.select(kCacheDatabase, kSql, Json::array(), DbService::Opening::opens)),
            notice_for(kept()));
  EXPECT_EQ(error_of(run.service.select(kCacheDatabase, kSql, Json::array(), DbService::Opening::opens)),
            notice_for(kept()));
  EXPECT_EQ(error_of(run.load()), notice_for(kept()));
  EXPECT_EQ(ok(run.load()), kCacheDatabase);
  expect_fresh(run);
}

TEST_F(DamagedCache, ASoundStartAndFailuresThatAreNoDamageLeaveTheFileAlone) {
  fill();
  {
    ProgramRun run(config());
    ok(run.load());
    EXPECT_EQ(ok(run.select("SELECT count(*) AS n FROM songs")), Json::parse(R"([{"n":2000}])"));
    EXPECT_EQ(error_of(run.select("SELECT missing FROM songs")), "no such column: missing");
  }
  // Written by a newer build: refused as before, not remade.
  {
    RawDb raw(file());
    raw.exec("INSERT INTO _harmonela_migrations VALUES (99, 'newer', CURRENT_TIMESTAMP, 1, x'00', 1)");
  }
  ProgramRun run(config());
  EXPECT_EQ(error_of(run.load()),
            "migration 99 was previously applied but is missing in the resolved migrations");
  EXPECT_EQ(names().count(kKeptName), 0u);
  RawDb raw(file());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM songs"), "2000");
}

TEST_F(DamagedCache, IsLeftAsItIsWhileAnotherInstanceUsesIt) {
  fill();
  ProgramRun mine(config()), other(config());
  ok(mine.load());
  ok(other.load());
  cut_in_half(file());

  // Found on a call and on a load alike: the error as SQLite gives it,
  // nothing moved.
  EXPECT_EQ(error_of(mine.select("SELECT title FROM songs")), "database disk image is malformed");
  overwrite(file());
  ProgramRun third(config());
  EXPECT_EQ(error_of(third.load()), "file is not a database");
  EXPECT_EQ(names().count(kKeptName), 0u);
  EXPECT_TRUE(fs::exists(file()));
}

// Calls in flight on other connections when the damage is found: the
// connections are all closed before the file moves, the file is set aside
// once, and every call answers either rows or the notice.
TEST_F(DamagedCache, CallsInFlightSeeOneRemaking) {
  fill();
  ProgramRun run(config());
  ok(run.load());
  cut_in_half(file());

  std::atomic<int> noticed{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = run.select("SELECT title FROM songs ORDER BY id DESC");
        if (!r && r.error().message == notice_for(kept())) ++noticed;
        else if (!r && r.error().message != "database disk image is malformed") {
          ADD_FAILURE() << r.error().message;
          ++other;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(noticed.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(error_of(run.load()), notice_for(kept()));
  EXPECT_EQ(ok(run.load()), kCacheDatabase);
  expect_fresh(run);
  std::set<std::string> kept_files;
  for (const auto& name : names())
    if (name.find(".danificado-") != std::string::npos) kept_files.insert(name);
  // The kept file, and its journals when the connections left any.
  EXPECT_EQ(kept_files.count(kKeptName), 1u);
  for (const auto& name : kept_files) EXPECT_EQ(name.rfind(kKeptName, 0), 0u) << name;
}

TEST(SetAside, MovesTheFileWithItsJournalsUnderTheDateAndNeverOverwrites) {
  TempDir dir;
  const fs::path file = dir.path() / "harmonela.db";
  auto write = [](const fs::path& f, const std::string& text) { std::ofstream(f, std::ios::binary) << text; };
  for (int round = 0; round < 2; ++round) {
    write(file, "db" + std::to_string(round));
    write(fs::path(file.string() + "-wal"), "wal" + std::to_string(round));
    write(fs::path(file.string() + "-shm"), "shm" + std::to_string(round));
    auto kept = set_aside(file, kNow);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    const std::string name = std::string(kKeptName) + (round == 0 ? "" : "-2");
    EXPECT_EQ(kept.value(), dir.path() / name);
    EXPECT_EQ(bytes_of(dir.path() / name), "db" + std::to_string(round));
    EXPECT_EQ(bytes_of(dir.path() / (name + "-wal")), "wal" + std::to_string(round));
    EXPECT_EQ(bytes_of(dir.path() / (name + "-shm")), "shm" + std::to_string(round));
    for (const char* left : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file.string() + left)) << left;
  }
  // Nothing to move: the error, and nothing else moved.
  write(fs::path(file.string() + "-wal"), "orphan");
  auto missing = set_aside(file, kNow);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(bytes_of(fs::path(file.string() + "-wal")), "orphan");
}

TEST(InstanceLockTest, IsHeldAloneOnlyWhenNoOtherInstanceHoldsIt) {
  TempDir dir;
  const fs::path file = dir.path() / "harmonela.db";
  InstanceLock mine, theirs, never_taken;
  ASSERT_TRUE(mine.hold(file).ok());
  EXPECT_TRUE(mine.try_alone());
  mine.share();
  ASSERT_TRUE(theirs.hold(file).ok());
  EXPECT_FALSE(mine.try_alone());
  EXPECT_FALSE(theirs.try_alone());
  EXPECT_FALSE(never_taken.try_alone());
  // Shared again after the refusal, so the other still cannot take it alone.
  EXPECT_FALSE(theirs.try_alone());
}

}  // namespace
