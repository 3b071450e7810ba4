// Restarting after an update: the program to start again is the file at the
// installed path, not the running image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "service_call.hpp"
#include "services/process_control/process_control_service.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace harmonela {
namespace {

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// An installed program keeps running while an update puts a new file at its
// path (written beside it, then renamed over it, as installers do).
TEST(Restart, StartsTheFileAtTheInstalledPathNotTheRunningImage) {
  const fs::path top = test::make_temp_top("restart");
  ASSERT_FALSE(top.empty());
  const fs::path app = top / "harmonela_desktop";
  fs::copy_file("/bin/sleep", app);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(app.c_str(), app.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path self_link = "/proc/" + std::to_string(pid) + "/exe";
  Result<fs::path> at_start = make_error("not started");
  for (int i = 0; i < 500 && !(at_start && at_start.value() == app); ++i) {
    at_start = installed_executable(self_link);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(at_start.ok()) << at_start.error().message;
  EXPECT_EQ(at_start.value(), app);

  {
    std::ofstream(top / "update") << "#!/bin/sh\necho new version\n";
  }
  fs::permissions(top / "update", fs::perms::owner_all);
  fs::rename(top / "update", app);

  // Read now, the link no longer names a program to start.
  auto after = installed_executable(self_link);
  ASSERT_FALSE(after.ok()) << after.value();
  EXPECT_NE(after.error().message.find("(deleted)"), std::string::npos) << after.error().message;
  // The path read at start starts the new program; the running image (what
  // the link leads to) is the old one.
  EXPECT_EQ(output_of(at_start.value().string() + " 2>&1"), "new version\n");
  EXPECT_NE(output_of(self_link.string() + " --version 2>&1").find("sleep"), std::string::npos);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(top);

  // This process's own path, read the same way, is where it was started from.
  auto own = installed_executable();
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(own.value(), fs::canonical("/proc/self/exe"));
  EXPECT_FALSE(installed_executable(top / "missing").ok());
}

}  // namespace
}  // namespace harmonela
