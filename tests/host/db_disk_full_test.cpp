// The cache database on a disk that fills up: the sync's writes come as one
// all-or-nothing batch, so a write that finds no room leaves the database as
// it was and says why; once there is room again the same batch goes through.
// The disk is a small memory file system mounted for the test (root only;
// skipped elsewhere).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "db_test_support.hpp"
#include "service_call.hpp"
#include "lib/permissions.hpp"
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "runtime/worker_pool.hpp"
#include "services/db/db_service.hpp"

using namespace harmonela;
using namespace harmonela::testing_db;

namespace {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Takes what room is left, in blocks, until a write no longer fits.
  void fill(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(DbOnAFullDisk, AFailedWriteRollsTheBatchBackSaysWhyAndTheNextRunWithRoomCompletes) {
  TempDir dir;
  SmallDisk disk(dir.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "no small file system for this test: " << disk.error();

  ServiceContext context;
  context.dirs.config = dir.path() / "disk" / "config";
  std::filesystem::create_directories(context.dirs.config);
  CommandRegistry registry;
  register_db_service(registry, context);
  PermissionSet permissions = PermissionSet::application();
  WorkerPool pool{2, 4};
  auto call = [&](const std::string& command, Json args) {
    return test::dispatch_and_wait(registry, permissions, pool, command, std::move(args));
  };

  const Json db = "sqlite:harmonela.db";
  ASSERT_TRUE(call("db.load", {{"db", db}}).ok());
  const char* kGroup = "INSERT OR REPLACE INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, ?)";
  ASSERT_TRUE(call("db.execute", {{"db", db}, {"query", kGroup}, {"values", {"g0", "o", "Antes", 1, "t"}}}).ok());

  // A run bigger than the room left, but not than the disk: its pages go
  // through the write-ahead log before they reach the file.
  Json batch = Json::array();
  for (int i = 1; i <= 200; i++)
    batch.push_back(Json{{"query", kGroup},
                         {"values", {"g" + std::to_string(i), "o", std::string(2000, 'n'), 1, "t"}}});

  const auto filler = dir.path() / "disk" / "filler";
  disk.fill(filler);
  auto full = call("db.execute_batch", {{"db", db}, {"statements", batch}, {"atomic", true}});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, "database or disk is full");

  // Nothing of the run was kept, and the database still answers.
  auto rows = call("db.select", {{"db", db}, {"query", "SELECT group_concat(id) AS ids FROM groups"}, {"values", Json::array()}});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value(), Json::parse(R"([{"ids":"g0"}])"));

  std::filesystem::remove(filler);
  auto again = call("db.execute_batch", {{"db", db}, {"statements", batch}, {"atomic", true}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto count = call("db.select", {{"db", db}, {"query", "SELECT count(*) AS n FROM groups"}, {"values", Json::array()}});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), Json::parse(R"([{"n":201}])"));
}

}  // namespace
