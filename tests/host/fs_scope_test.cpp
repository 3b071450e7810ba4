#include "services/fs/fs_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::string_literals;
using harmonela::FsScope;

namespace {

// A home directory laid out like a real one, with the application's
// directories, a sibling whose name starts with the application's, an
// outside directory holding a secret, links planted inside the data
// directory that try to lead out, and the installed tools' directory, which
// is fenced off.
class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/harmonela-scope-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory itself may sit behind a link (macOS /tmp).
    top = fs::canonical(tmpl);
    share = top / "home/.local/share";
    data = share / "com.harmonela.app";
    config = top / "home/.config/com.harmonela.app";
    cache = top / "home/.cache/com.harmonela.app";
    log = data / "logs";
    fs::create_directories(data / "audio");
    fs::create_directories(config);
    fs::create_directories(cache);
    fs::create_directories(log);
    fs::create_directories(share / "com.harmonela.app2");
    fs::create_directories(top / "outside");
    fs::create_directories(top / "home/Downloads");
    std::ofstream(top / "outside/secret.txt") << "secret";
    std::ofstream(share / "com.harmonela.app2/secret") << "secret";
    std::ofstream(data / "audio/song.m4a") << "audio";

    fs::create_directory_symlink(top / "outside", data / "out");
    fs::create_directory_symlink("../../../../outside", data / "rel_out");
    fs::create_symlink("chain2", data / "chain1");
    fs::create_symlink("audio/../chain3", data / "chain2");
    fs::create_symlink(top / "outside/secret.txt", data / "chain3");
    fs::create_symlink(top / "outside/newfile", data / "dangling_out");
    fs::create_symlink("newfile_in", data / "dangling_in");
    fs::create_directory_symlink("audio", data / "in_link");
    fs::create_symlink("loop2", data / "loop1");
    fs::create_symlink("loop1", data / "loop2");
    fs::create_directory_symlink("../com.harmonela.app2", data / "to_sibling");
    fs::create_directory_symlink("..", data / "to_parent");
    // The kernel would stop at "missing"; a checker that stops looking at
    // links after the first missing name would wrongly admit "out".
    fs::create_symlink("missing/../out", data / "via_missing");
    fs::create_directories(data / "bin");
    fs::create_directories(data / "binary");
    std::ofstream(data / "bin/yt-dlp") << "tool";
    fs::create_directory_symlink("bin", data / "to_bin");
    fs::create_symlink("../bin/yt-dlp", data / "audio/tool_link");

    scope = std::make_unique<FsScope>(std::vector<fs::path>{config, data, data, cache, log},
                                      std::vector<fs::path>{data / "bin"});
  }
  void TearDown() override { fs::remove_all(top); }

  std::string expand(std::string s) const {
    const std::pair<std::string, fs::path> vars[] = {
        {"{data}", data}, {"{share}", share}, {"{config}", config},
        {"{cache}", cache}, {"{log}", log},   {"{top}", top}};
    for (const auto& [key, value] : vars) {
      for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
        s.replace(pos, key.size(), value.string());
    }
    return s;
  }

  // `expect` empty: the path must be refused, naming it as given; otherwise
  // the checked path must be `expect`.
  void expect_answer(const harmonela::Result<fs::path>& r, const std::string& path,
                     const std::string& expect, const char* what) const {
    if (expect.empty()) {
      EXPECT_FALSE(r.ok()) << what << ": admitted as " << r.value();
      if (!r.ok()) EXPECT_EQ(r.error().message, "forbidden path: " + expand(path)) << what;
    } else {
      EXPECT_TRUE(r.ok()) << what << ": " << r.error().message;
      if (r.ok()) EXPECT_EQ(r.value(), fs::path(expand(expect))) << what;
    }
  }

  fs::path top, share, data, config, cache, log;
  std::unique_ptr<FsScope> scope;
};

struct Case {
  const char* what;
  std::string path;
  // Empty: refused. Otherwise the checked path the scope must answer.
  std::string expect;
};

TEST_F(FsScopeTest, HostileAndOrdinaryPaths) {
  const std::string deep_up = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "../";
    return s;
  }();
  const std::string too_many_components = [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "a/";
    return s;
  }();

  const Case cases[] = {
      // Not an absolute path at all.
      {"empty", "", ""},
      {"relative name", "com.harmonela.app/x", ""},
      {"dot relative", "./audio", ""},
      {"dotdot relative", "../com.harmonela.app", ""},
      {"tilde is not expanded", "~/.local/share/com.harmonela.app", ""},
      // Textual traversal.
      {"up to sibling", "{data}/../com.harmonela.app2/secret", ""},
      {"up through a subdirectory", "{data}/audio/../../com.harmonela.app2", ""},
      {"up and out", "{data}/../../../../outside/secret.txt", ""},
      {"far past the root", "{data}/" + deep_up + "etc/passwd", ""},
      {"root itself then up", "{data}/..", ""},
      {"outside absolute", "/etc/passwd", ""},
      {"filesystem root", "/", ""},
      {"double leading slash", "//etc/passwd", ""},
      {"Downloads is not in scope", "{top}/home/Downloads/song.mp3", ""},
      {"up and back in", "{config}/../../.local/share/com.harmonela.app/x", "{data}/x"},
      {"subdirectory then up", "{data}/audio/..", "{data}"},
      // Encoded and odd spellings are names, never decoded.
      {"percent dots", "{data}/%2e%2e/%2e%2e/outside", "{data}/%2e%2e/%2e%2e/outside"},
      {"percent slash", "{data}/..%2f..%2fetc", "{data}/..%2f..%2fetc"},
      {"upper-case percent", "{data}/%2E%2E%2F..%2Fetc", "{data}/%2E%2E%2F..%2Fetc"},
      {"backslashes", "{data}/..\\..\\outside", "{data}/..\\..\\outside"},
      {"three dots is a name", "{data}/.../x", "{data}/.../x"},
      // Prefix tricks: a string prefix is not a path prefix.
      {"sibling with longer name", "{share}/com.harmonela.app2", ""},
      {"file in sibling", "{share}/com.harmonela.app2/secret", ""},
      {"sibling with suffix", "{share}/com.harmonela.app.evil/x", ""},
      {"shorter name", "{share}/com.harmonela.ap", ""},
      {"parent of a root", "{share}", ""},
      // Links.
      {"absolute link out", "{data}/out", ""},
      {"file through link out", "{data}/out/secret.txt", ""},
      {"relative link out", "{data}/rel_out/secret.txt", ""},
      {"chain of links out", "{data}/chain1", ""},
      {"dangling link out", "{data}/dangling_out", ""},
      {"link via missing name", "{data}/via_missing", ""},
      {"link loop", "{data}/loop1", ""},
      {"link to sibling", "{data}/to_sibling/secret", ""},
      {"link to parent", "{data}/to_parent", ""},
      {"link to parent and back in", "{data}/to_parent/com.harmonela.app/audio", "{data}/audio"},
      {"dangling link inside", "{data}/dangling_in", "{data}/newfile_in"},
      {"link inside to inside", "{data}/in_link/song.m4a", "{data}/audio/song.m4a"},
      // The tools' directory is fenced off, however it is named.
      {"tools directory", "{data}/bin", ""},
      {"tools directory, trailing slash", "{data}/bin/", ""},
      {"a tool", "{data}/bin/yt-dlp", ""},
      {"a new file among the tools", "{data}/bin/ffmpeg", ""},
      {"below a tool", "{data}/bin/yt-dlp/x", ""},
      {"up into the tools", "{data}/audio/../bin/yt-dlp", ""},
      {"from another root into the tools", "{config}/../../share/com.harmonela.app/bin", ""},
      {"link to the tools directory", "{data}/to_bin/yt-dlp", ""},
      {"link to a tool", "{data}/audio/tool_link", ""},
      {"out of the tools again", "{data}/bin/../audio/song.m4a", "{data}/audio/song.m4a"},
      {"name starting like the tools'", "{data}/binary/x", "{data}/binary/x"},
      {"other case is another name", "{data}/BIN/x", "{data}/BIN/x"},
      // Bytes and sizes.
      {"NUL byte", "{data}/a\0/../../../etc"s, ""},
      {"NUL at end", "{data}/audio\0"s, ""},
      {"component too long", "{data}/" + std::string(300, 'a'), ""},
      {"path too long", "{data}/" + too_many_components + "x", ""},
      // Ordinary paths in every root.
      {"root itself", "{data}", "{data}"},
      {"trailing slash", "{data}/", "{data}"},
      {"repeated separators", "{data}//audio///song.m4a", "{data}/audio/song.m4a"},
      {"dot segments", "{data}/./audio/./song.m4a", "{data}/audio/song.m4a"},
      {"missing file", "{data}/audio/new.m4a", "{data}/audio/new.m4a"},
      {"missing nested", "{data}/a/b/c", "{data}/a/b/c"},
      {"below a plain file", "{data}/audio/song.m4a/x", "{data}/audio/song.m4a/x"},
      {"config", "{config}/settings.json", "{config}/settings.json"},
      {"cache", "{cache}/thumbs", "{cache}/thumbs"},
      {"log", "{log}/today.log", "{log}/today.log"},
  };

  for (const auto& c : cases) expect_answer(scope->check(expand(c.path)), c.path, c.expect, c.what);
}

// Removing or moving a directory takes everything below it along: a
// directory holding the tools must not move, or another could be put in its
// place. Links in the last place are the entry itself.
TEST_F(FsScopeTest, TreesHoldingTheToolsDoNotMove) {
  using Reach = FsScope::Reach;
  struct TreeCase {
    const char* what;
    std::string path;
    bool entry;  // check_entry rather than check
    Reach reach;
    std::string expect;  // empty: refused
  };
  const TreeCase cases[] = {
      {"the data root may be listed", "{data}", false, Reach::kPath, "{data}"},
      {"the data root holds the tools", "{data}", false, Reach::kTree, ""},
      {"its entry form too", "{data}", true, Reach::kTree, ""},
      {"a parent reached through a link", "{data}/to_parent/com.harmonela.app", true, Reach::kTree, ""},
      {"the tools directory", "{data}/bin", true, Reach::kTree, ""},
      {"the tools directory, as it is", "{data}/bin", true, Reach::kPath, ""},
      {"a tool", "{data}/bin/yt-dlp", true, Reach::kTree, ""},
      {"a subdirectory beside the tools", "{data}/audio", true, Reach::kTree, "{data}/audio"},
      {"a name starting like the tools'", "{data}/binary", true, Reach::kTree, "{data}/binary"},
      {"another root", "{config}", false, Reach::kTree, "{config}"},
      {"a link to the tools is itself", "{data}/to_bin", true, Reach::kTree, "{data}/to_bin"},
      {"a link to a tool is itself", "{data}/audio/tool_link", true, Reach::kTree,
       "{data}/audio/tool_link"},
      {"followed, the link leads in", "{data}/to_bin", false, Reach::kTree, ""},
      {"entry outside", "{top}/outside/secret.txt", true, Reach::kTree, ""},
      {"entry through a link out", "{data}/out/secret.txt", true, Reach::kPath, ""},
      {"relative entry", "com.harmonela.app/x", true, Reach::kPath, ""},
  };
  for (const auto& c : cases) {
    const std::string path = expand(c.path);
    expect_answer(c.entry ? scope->check_entry(path, c.reach) : scope->check(path, c.reach), c.path,
                  c.expect, c.what);
  }

  // A fence not made yet already holds.
  FsScope later({data}, {data / "tools-later"});
  EXPECT_FALSE(later.check((data / "tools-later/x").string()).ok());
  EXPECT_FALSE(later.check(data.string(), Reach::kTree).ok());
  EXPECT_TRUE(later.check((data / "audio").string(), Reach::kTree).ok());
}

TEST_F(FsScopeTest, RootsReachedThroughLinksAndRootsNotYetCreated) {
  // The roots are named through a linked home; the checked paths come back
  // resolved and still match.
  fs::create_directory_symlink(top / "home", top / "linked_home");
  const fs::path linked_data = top / "linked_home/.local/share/com.harmonela.app";
  const fs::path later = top / "home/.local/state/com.harmonela.app";
  FsScope linked({linked_data, later});

  auto via_link = linked.check((linked_data / "audio/song.m4a").string());
  ASSERT_TRUE(via_link.ok()) << via_link.error().message;
  EXPECT_EQ(via_link.value(), data / "audio/song.m4a");
  auto direct = linked.check((data / "audio").string());
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct.value(), data / "audio");
  EXPECT_FALSE(linked.check((share / "com.harmonela.app2").string()).ok());

  // A root missing at start works once it is made.
  fs::create_directories(later);
  auto made = linked.check((later / "x").string());
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value(), later / "x");
}

TEST(FsScope, EmptyOrRelativeRootsAdmitNothing) {
  FsScope scope({fs::path(), fs::path("relative")});
  EXPECT_TRUE(scope.roots().empty());
  EXPECT_FALSE(scope.check("/").ok());
  EXPECT_FALSE(scope.check("/tmp").ok());
  EXPECT_FALSE(scope.check("relative/x").ok());
}

}  // namespace
