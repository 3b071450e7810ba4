/*
 * Checks how the application's directories are derived from environment variables and the
 * user-dirs.dirs file, and what the path.* commands answer. The environment is handed over as a
 * lookup function built from a map, so each test states the variables that count. PathDirsTest
 * calls resolve_app_dirs directly and keeps a scratch directory for cases that need a real
 * configuration file. PathServiceTest resolves one fixed home, registers the service and sends
 * JSON arguments through the registry. Nothing here creates the paths under /home/ana; the
 * expected values follow from the text of the inputs.
 */
#include "services/path/path_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "service_call.hpp"

namespace fs = std::filesystem;
using harmonela::AppDirs;
using harmonela::CommandRegistry;
using harmonela::EnvLookup;
using harmonela::Json;
using harmonela::Result;
using harmonela::ServiceContext;

namespace {

// The map moves into the returned function, which therefore stays usable after this call ends. A
// name that is not in the map gives nullopt, while one mapped to "" gives an empty string, so
// unset and empty remain two different cases.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering cannot look up a string_view, so the name is copied into a string
    // first.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class PathDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/harmonela-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
  }
  void TearDown() override { fs::remove_all(top); }
  fs::path top;
};

TEST_F(PathDirsTest, FallsBackToTheHomeDirectory) {
  AppDirs d = harmonela::resolve_app_dirs(env_of({{"HOME", "/home/ana"}}));
  EXPECT_EQ(d.home, "/home/ana");
  EXPECT_EQ(d.config, "/home/ana/.config/com.harmonela.app");
  EXPECT_EQ(d.data, "/home/ana/.local/share/com.harmonela.app");
  EXPECT_EQ(d.local_data, "/home/ana/.local/share/com.harmonela.app");
  EXPECT_EQ(d.cache, "/home/ana/.cache/com.harmonela.app");
  EXPECT_EQ(d.log, "/home/ana/.local/share/com.harmonela.app/logs");
  EXPECT_EQ(d.downloads, "/home/ana/Downloads");
}

// An absolute XDG value replaces only the $HOME-based default of its own directory, and the log
// directory follows the data directory: /srv//data gives /srv/data/com.harmonela.app/logs.
TEST_F(PathDirsTest, XdgVariablesWinWhenAbsolute) {
  AppDirs d = harmonela::resolve_app_dirs(env_of({{"HOME", "/home/ana/"},
                                                  {"XDG_CONFIG_HOME", (top / "cfg/").string()},
                                                  {"XDG_DATA_HOME", "/srv//data"},
                                                  {"XDG_CACHE_HOME", "/var/cache/ana"}}));
  EXPECT_EQ(d.config, top / "cfg/com.harmonela.app");
  EXPECT_EQ(d.data, "/srv/data/com.harmonela.app");
  EXPECT_EQ(d.local_data, d.data);
  EXPECT_EQ(d.cache, "/var/cache/ana/com.harmonela.app");
  EXPECT_EQ(d.log, "/srv/data/com.harmonela.app/logs");
  // HOME was given with a trailing slash. A path ending in a slash has an extra empty element and
  // compares unequal, so this holds only if the slash was dropped.
  EXPECT_EQ(d.home, "/home/ana");

  // Empty and relative values are ignored.
  d = harmonela::resolve_app_dirs(env_of(
      {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "relative/data"}}));
  EXPECT_EQ(d.config, "/home/ana/.config/com.harmonela.app");
  EXPECT_EQ(d.data, "/home/ana/.local/share/com.harmonela.app");
}

// A relative HOME counts as no home at all. The directories checked stay empty instead of being
// built on a relative path, which would depend on where the program was started.
TEST_F(PathDirsTest, WithoutAHomeNothingIsInvented) {
  AppDirs d = harmonela::resolve_app_dirs(env_of({{"HOME", "not/absolute"}}));
  EXPECT_TRUE(d.home.empty());
  EXPECT_TRUE(d.config.empty());
  EXPECT_TRUE(d.data.empty());
  EXPECT_TRUE(d.downloads.empty());
}

TEST_F(PathDirsTest, DownloadsComesFromUserDirs) {
  struct Case {
    const char* what;
    std::string file;  // empty: no file at all
    std::string expect;
  };
  // A line that is not accepted leaves the default /home/ana/Downloads in force. The variable must
  // be exactly $HOME or ${HOME}, so $HOMEX/d is not read as the home plus "X/d", and
  // XDG_DOWNLOAD_DIRS is a different key. Backslash escapes inside the quotes are undone, and of
  // two valid lines the later one counts.
  const Case cases[] = {
      {"no file", "", "/home/ana/Downloads"},
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n", "/home/ana/Transferências"},
      {"braced home", "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", "/home/ana/dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/mnt/dados/downloads/\"\n", "/mnt/dados/downloads"},
      {"among others with comments",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOWNLOAD_DIR = \"$HOME/Baixados\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/home/ana/Baixados"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/old\"\n", "/home/ana/Downloads"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", "/home/ana/a \"b\""},
      {"relative is invalid", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "/home/ana/Downloads"},
      {"home prefix of a longer name", "XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", "/home/ana/Downloads"},
      {"unterminated quote", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", "/home/ana/Downloads"},
      {"last wins", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n",
       "/home/ana/two"},
      {"similar key", "XDG_DOWNLOAD_DIRS=\"/x\"\n", "/home/ana/Downloads"},
  };
  for (const auto& c : cases) {
    const fs::path cfg = top / "cfg";
    // Each case starts from an empty directory; otherwise the file of an earlier case would still
    // be there for one that expects none.
    fs::remove_all(cfg);
    fs::create_directories(cfg);
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before resolve_app_dirs reads it.
    if (!c.file.empty()) std::ofstream(cfg / "user-dirs.dirs") << c.file;
    AppDirs d = harmonela::resolve_app_dirs(
        env_of({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", cfg.string()}}));
    EXPECT_EQ(d.downloads, c.expect) << c.what;
  }
}

class PathServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories are filled in before registration, so the service finds them however it
    // holds the context.
    ctx.dirs = harmonela::resolve_app_dirs(env_of({{"HOME", "/home/ana"}}));
    harmonela::register_path_service(registry, ctx);
  }
  Result<Json> call(const std::string& command, Json args) {
    return harmonela::test::run_command(registry, command, std::move(args));
  }
  // For calls that must succeed. The arguments are copied into the call so they can still be
  // printed on failure, and a failed call yields a null value, which lets the caller's comparison
  // fail in turn without reading a missing result.
  Json ok(const std::string& command, Json args) {
    auto r = call(command, args);
    EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error().message;
    return r.ok() ? r.value() : Json();
  }
  // Declared before the registry, so it is destroyed after the registry and its commands.
  ServiceContext ctx;
  CommandRegistry registry;
};

TEST_F(PathServiceTest, ResolvesEachBaseDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"AppConfig", "/home/ana/.config/com.harmonela.app"},
      {"AppData", "/home/ana/.local/share/com.harmonela.app"},
      {"AppLocalData", "/home/ana/.local/share/com.harmonela.app"},
      {"AppCache", "/home/ana/.cache/com.harmonela.app"},
      {"AppLog", "/home/ana/.local/share/com.harmonela.app/logs"},
      {"Download", "/home/ana/Downloads"},
      {"Home", "/home/ana"},
  };
  for (const auto& [which, expect] : cases)
    EXPECT_EQ(ok("path.resolve_directory", {{"directory", which}}), expect) << which;

  // Names match by exact case, so appLocalData is refused although AppLocalData exists. A number,
  // a missing key and null arguments must give an error too.
  for (const Json& bad : {Json{{"directory", "appLocalData"}}, Json{{"directory", "Desktop"}},
                          Json{{"directory", 3}}, Json::object(), Json(nullptr)}) {
    EXPECT_FALSE(call("path.resolve_directory", bad).ok()) << bad.dump();
  }
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "Desktop"}}).error().message,
            "unknown base directory: Desktop");
}

TEST_F(PathServiceTest, JoinAndNormalize) {
  struct Case {
    Json pieces;
    const char* expect;
  };
  // A leading slash on a later piece does not start again at the root: "/a/", "/b/", "c.m4a" gives
  // /a/b/c.m4a. Empty pieces add nothing, and an empty result becomes ".". In "a" with "../..",
  // the first ".." cancels "a" and the second remains, whereas ".." at the root stays at "/".
  const Case joins[] = {
      {{"/home/ana/.local/share/com.harmonela.app", "audio"},
       "/home/ana/.local/share/com.harmonela.app/audio"},
      {{"/a/", "/b/", "c.m4a"}, "/a/b/c.m4a"},
      {{"a", "", "b"}, "a/b"},
      {{"/a/b", "..", "c"}, "/a/c"},
      {{"a", "../.."}, ".."},
      {Json::array(), "."},
      {{""}, "."},
      {{"/", ".."}, "/"},
  };
  for (const auto& c : joins) EXPECT_EQ(ok("path.join", {{"paths", c.pieces}}), c.expect) << c.pieces.dump();
  EXPECT_FALSE(call("path.join", {{"paths", {"a", 1}}}).ok());
  EXPECT_FALSE(call("path.join", {{"paths", "a"}}).ok());

  // Only literal dots count as dot segments: "%2e%2e/x" comes back unchanged because percent
  // escapes are not decoded. An absolute path cannot climb above the root, so "/../a" becomes
  // "/a".
  const std::pair<const char*, const char*> norms[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"./a/./b", "a/b"},
      {"a/../../b", "../b"}, {"/../a", "/a"}, {"a/..", "."}, {"%2e%2e/x", "%2e%2e/x"},
  };
  for (const auto& [in, expect] : norms) EXPECT_EQ(ok("path.normalize", {{"path", in}}), expect) << in;

  // Unlike join, resolve starts again at each absolute piece: "/a" discards "/x" and "y", then
  // "b/../c" adds only "c". With no absolute piece, the next check expects the current directory
  // in front.
  EXPECT_EQ(ok("path.resolve", {{"paths", {"/x", "y", "/a", "b/../c"}}}), "/a/c");
  EXPECT_EQ(ok("path.resolve", {{"paths", {"rel"}}}), (fs::current_path() / "rel").string());
}

TEST_F(PathServiceTest, SplitsPathsIntoParts) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // A trailing slash is ignored, so "/a/b/" splits into "/a" and "b". The extension starts at the
  // last dot, giving ".gz" for file.tar.gz, but a leading dot starts none, so .hidden has no
  // extension, while "name." has the extension ".".
  const Case cases[] = {
      {"/a/b/song.m4a", "/a/b", "song.m4a", ".m4a"},
      {"/a/b/", "/a", "b", ""},
      {"/a", "/", "a", ""},
      {"/", "/", "", ""},
      {"song", ".", "song", ""},
      {"dir//file.tar.gz", "dir", "file.tar.gz", ".gz"},
      {"/x/.hidden", "/x", ".hidden", ""},
      {"/x/name.", "/x", "name.", "."},
      {"/x/..", "/x", "..", ""},
      {"", ".", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("path.dirname", {{"path", c.path}}), c.dir) << c.path;
    EXPECT_EQ(ok("path.basename", {{"path", c.path}}), c.base) << c.path;
    EXPECT_EQ(ok("path.extname", {{"path", c.path}}), c.ext) << c.path;
  }
  EXPECT_EQ(ok("path.basename", {{"path", "/a/song.m4a"}, {"ext", ".m4a"}}), "song");
  // The suffix is kept when it is the whole name, since removing it would leave nothing.
  EXPECT_EQ(ok("path.basename", {{"path", "/a/.m4a"}, {"ext", ".m4a"}}), ".m4a");
  EXPECT_EQ(ok("path.is_absolute", {{"path", "/a"}}), true);
  EXPECT_EQ(ok("path.is_absolute", {{"path", "a/b"}}), false);
  EXPECT_EQ(ok("path.is_absolute", {{"path", ""}}), false);
  EXPECT_FALSE(call("path.dirname", {{"path", nullptr}}).ok());
}

}  // namespace
