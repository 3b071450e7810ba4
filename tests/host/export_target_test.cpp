// The mp3 export in the user's download folder: ffmpeg writes into a private
// working folder the host makes (and the download folder itself when it is
// missing); the file then moves to the first free name, never replacing a
// file and never through a link; a failed export leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "ffmpeg/ffmpeg.hpp"
#include "lib/commands.hpp"
#include "service_call.hpp"
#include "services/path/path_service.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;

// Runs the export commands against a throwaway home directory and checks what they leave on disk.
// Prepare_export answers with the path of a working file, the test plays ffmpeg by writing to that
// path, and the same path then goes back to finish_export or discard_export. Each call builds its
// own registry, so the commands share nothing here but the directories passed in and the files on
// disk. Several tests take a snapshot of the download folder before and after a command, so a
// stray change shows up as well as the expected one.
class ExportTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { top_ = test::make_temp_top("export"); }
  void TearDown() override { fs::remove_all(top_); }

  // The directories of a user whose home is `top_/home`, with the download
  // folder that user-dirs.dirs names, if any.
  AppDirs dirs_with_user_dirs(const std::string& user_dirs = "") {
    const std::string home = (top_ / "home").string();
    fs::create_directories(top_ / "home/.config");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // resolve_app_dirs runs. With an empty argument no file is written, which is how a test asks
    // for the default folder.
    if (!user_dirs.empty()) std::ofstream(top_ / "home/.config/user-dirs.dirs") << user_dirs;
    // The lookup answers for HOME alone, so variables set for the person running the tests, such
    // as XDG ones, cannot steer the result.
    return resolve_app_dirs([home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    });
  }

  // A command that fails comes back as a Result rather than ending the test, so the refusal tests
  // can look at its message.
  Result<Json> call(const AppDirs& dirs, const std::string& command, const Json& args = Json::object()) {
    CommandRegistry registry;
    register_program_commands(registry, ServiceContext{dirs, nullptr}, nullptr);
    return test::run_command(registry, command, args);
  }

  // A working file as ffmpeg leaves it: prepared, then written.
  std::string written(const AppDirs& dirs, const std::string& content = "mp3") {
    auto temp = call(dirs, "prepare_export");
    EXPECT_TRUE(temp.ok()) << temp.error().message;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed prepare is
    // recorded above and an empty path goes back to the caller.
    if (!temp.ok()) return {};
    std::ofstream(temp.value().get<std::string>()) << content;
    return temp.value().get<std::string>();
  }

  // What a folder holds, links not followed: each name with a file's
  // content, a link's target or "folder".
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const auto name = e.path().filename().string();
      // Links are tested first because is_directory and slurp would follow them: a link to a
      // folder would be listed as "folder", and a dangling one could not be read. What lies inside
      // a subfolder is not recorded.
      if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
      else if (e.is_directory()) out[name] = "folder";
      else out[name] = test::slurp(e.path());
    }
    return out;
  }

  fs::path top_;
};

TEST_F(ExportTargetTest, PrepareMakesTheDownloadFolderAndAPrivateWorkingFolderInIt) {
  struct Case {
    const char* what;
    std::string user_dirs;
    fs::path folder;
  };
  const Case cases[] = {
      {"no user-dirs.dirs: ~/Downloads", "", top_ / "home/Downloads"},
      {"the XDG download folder, parents included", "XDG_DOWNLOAD_DIR=\"$HOME/Arquivos/Baixados/\"\n",
       top_ / "home/Arquivos/Baixados"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AppDirs dirs = dirs_with_user_dirs(c.user_dirs);
    // Guards the test itself: if the fixture had already made the folder, the checks below would
    // not prove that prepare_export did.
    ASSERT_FALSE(fs::exists(c.folder));
    auto r = call(dirs, "prepare_export");
    ASSERT_TRUE(r.ok()) << r.error().message;
    const fs::path temp = r.value().get<std::string>();
    // The answer has the form folder/.harmonela-export-XXXXXX/out.mp3, so two steps up must give
    // the download folder.
    EXPECT_EQ(temp.parent_path().parent_path(), c.folder);
    EXPECT_EQ(temp.filename(), "out.mp3");
    // Calling rfind with position 0 can match only at the start, so 0 means "begins with this
    // prefix". The rest of the name differs from export to export.
    EXPECT_EQ(temp.parent_path().filename().string().rfind(".harmonela-export-", 0), 0u) << temp;
    struct stat st{};
    // Unlike stat, lstat describes a link itself, so a link to a directory would fail the S_ISDIR
    // check. The mask 0777 then keeps just the permission bits, which must give access to the
    // owner alone.
    ASSERT_EQ(::lstat(temp.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file is ffmpeg's to write.
    EXPECT_TRUE(fs::is_empty(temp.parent_path()));

    // Each export its own folder; what was there stays.
    std::ofstream(c.folder / "outro.mp3") << "x";
    auto again = call(dirs, "prepare_export");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_NE(again.value(), r.value());
    EXPECT_EQ(test::slurp(c.folder / "outro.mp3"), "x");
    // Removes user-dirs.dirs along with the folders, so the next case starts from a bare home and
    // its folder is again missing.
    fs::remove_all(top_ / "home");
  }
}

TEST_F(ExportTargetTest, FolderThatCannotBeMadeOrIsNotAFolderFailsWithItsPath) {
  AppDirs dirs = dirs_with_user_dirs();
  std::ofstream(dirs.downloads) << "a file where the folder goes";
  auto file = call(dirs, "prepare_export");
  ASSERT_FALSE(file.ok());
  const std::string prefix = "não foi possível criar a pasta de downloads " + dirs.downloads.string() + ": ";
  // Only the start of the message is compared, since what follows the colon is the cause and may
  // differ between systems.
  EXPECT_EQ(file.error().message.rfind(prefix, 0), 0u) << file.error().message;

  fs::remove(dirs.downloads);
  // The path now exists as a link but leads nowhere. Prepare must fail, and must not make the
  // link's target as a way to get its folder.
  fs::create_symlink(top_ / "nowhere", dirs.downloads);
  auto dangling = call(dirs, "prepare_export");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message.rfind(prefix, 0), 0u) << dangling.error().message;
  EXPECT_FALSE(fs::exists(top_ / "nowhere"));

  // A default AppDirs, not resolved from any home, stands for a user without one. The whole
  // message is fixed here because there is no path or system cause to add.
  AppDirs homeless;
  auto unknown = call(homeless, "prepare_export");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "pasta de downloads desconhecida: sem diretório home");
}

TEST_F(ExportTargetTest, FinishMovesToTheFirstFreeNameAndNeverReplaces) {
  const AppDirs dirs = dirs_with_user_dirs();
  const fs::path d = dirs.downloads;
  // Names that fit only when cut: 2-byte characters (the cut never splits
  // one) and a cut that would end on a space (dropped, as the name rule does).
  std::string accents;
  // This makes 400 bytes, too many for a name of at most 255. With ".mp3" taking 4, 251 remain,
  // which hold 125 characters (250 bytes). When " (2)" takes 4 more, 247 remain and 123 characters
  // fit (246 bytes). Both results are 254 bytes long.
  for (int i = 0; i < 200; ++i) accents += "é";
  // The 251 bytes left beside ".mp3" would take the 250 letters and the space. Dropping that space
  // gives 250 letters and a name of 254 bytes.
  const std::string spaced = std::string(250, 'a') + " " + std::string(100, 'b');
  // The std::string fill constructor repeats a single char, which cannot hold "é", so whole pieces
  // are appended instead.
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string file_name;
    std::function<void()> before;  // what is in the download folder already
    std::string expected;
  };
  const Case cases[] = {
      {"a free name", "Santo.mp3", [] {}, "Santo.mp3"},
      {"a file at the name", "Santo.mp3", [&] { std::ofstream(d / "Santo.mp3") << "older"; }, "Santo (2).mp3"},
      {"a dangling link at the name", "Santo.mp3", [&] { fs::create_symlink(top_ / "elsewhere.mp3", d / "Santo.mp3"); },
       "Santo (2).mp3"},
      {"a link to a file elsewhere", "Santo.mp3",
       [&] {
         std::ofstream(top_ / "kept.txt") << "kept";
         fs::create_symlink(top_ / "kept.txt", d / "Santo.mp3");
       },
       "Santo (2).mp3"},
      {"a folder at the name", "Santo.mp3", [&] { fs::create_directory(d / "Santo.mp3"); }, "Santo (2).mp3"},
      {"the first two taken", "Santo.mp3",
       [&] {
         // The two taken names are of different kinds, a file and a dangling link, so the search
         // has to treat both as occupied before it reaches (3).
         std::ofstream(d / "Santo.mp3") << "older";
         fs::create_symlink(top_ / "elsewhere.mp3", d / "Santo (2).mp3");
       },
       "Santo (3).mp3"},
      {"a title too long, in multi-byte characters", accents + ".mp3", [] {}, repeat("é", 125) + ".mp3"},
      {"too long and taken", accents + ".mp3", [&] { std::ofstream(d / (repeat("é", 125) + ".mp3")) << "older"; },
       repeat("é", 123) + " (2).mp3"},
      {"a cut ending on a space", spaced + ".mp3", [] {}, std::string(250, 'a') + ".mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(d);
    fs::remove(top_ / "elsewhere.mp3");
    fs::create_directories(d);
    c.before();
    // Taken before the working folder is made. The comparison after the export therefore also
    // fails if that folder is left behind.
    const auto before = snapshot(d);
    const std::string temp = written(dirs, "new");
    auto r = call(dirs, "finish_export", {{"temp", temp}, {"fileName", c.file_name}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), Json((d / c.expected).string()));
    EXPECT_LE(c.expected.size(), 255u);
    EXPECT_EQ(test::slurp(d / c.expected), "new");
    // Nothing else changed, nothing written through a link, the working
    // folder gone.
    auto after = snapshot(d);
    after.erase(c.expected);
    EXPECT_EQ(after, before);
    // The dangling links in the cases point here, so this file would appear if the export were
    // written through one of them.
    EXPECT_FALSE(fs::exists(top_ / "elsewhere.mp3"));
    // The file is made by one case and stays for the later ones, so from then on each round checks
    // it again.
    if (fs::exists(top_ / "kept.txt")) {
      EXPECT_EQ(test::slurp(top_ / "kept.txt"), "kept");
    }
  }
}

TEST_F(ExportTargetTest, OnlyAWorkingFileTheHostMadeIsFinishedOrDiscarded) {
  const AppDirs dirs = dirs_with_user_dirs();
  const fs::path d = dirs.downloads;
  const std::string temp = written(dirs);
  const fs::path work = fs::path(temp).parent_path();
  std::ofstream(d / "musica.mp3") << "the user's";
  // A link to the real working folder, and a folder others may enter.
  fs::create_symlink(work, d / ".harmonela-export-LINKED");
  fs::create_directory(d / ".harmonela-export-OPENED");
  ::chmod((d / ".harmonela-export-OPENED").c_str(), 0755);
  std::ofstream(d / ".harmonela-export-OPENED/out.mp3") << "x";

  const std::string refused[] = {
      (d / "musica.mp3").string(),
      "/etc/passwd",
      (d / ".harmonela-export-ABCDEF/out.mp3").string(),
      (d / ".harmonela-export-LINKED/out.mp3").string(),
      (d / ".harmonela-export-OPENED/out.mp3").string(),
      (work / "other.mp3").string(),
      (work / "out.mp3/..").string(),
      (work / "../musica.mp3").string(),
      work.string() + "//out.mp3",
      work.string(),
      fs::path(temp).lexically_relative(fs::current_path()).string(),
      (top_ / "elsewhere" / work.filename() / "out.mp3").string(),
  };
  for (const auto& t : refused) {
    // Both commands must refuse the same paths: a loose check in finish could move a user's file,
    // and one in discard could delete it. The unneeded fileName lets one argument list serve both.
    for (const char* command : {"finish_export", "discard_export"}) {
      auto r = call(dirs, command, {{"temp", t}, {"fileName", "Santo.mp3"}});
      ASSERT_FALSE(r.ok()) << command << " " << t;
      EXPECT_EQ(r.error().message.rfind("arquivo de exportação inválido: ", 0), 0u) << r.error().message;
    }
  }
  // A name the export-name rule cannot give.
  const std::string bad_names[] = {"../.bashrc.mp3", "sub/musica.mp3", "a:b.mp3", ".mp3", "musica .mp3", "musica.m4a",
                                   "musica.mp3.sh", "", std::string("a\0b.mp3", 7)};
  // The name with a NUL is built with an explicit length of 7, as the constructor would otherwise
  // stop at the NUL and test just "a". The working path is valid here, so the name alone causes
  // each refusal.
  for (const auto& name : bad_names) {
    auto r = call(dirs, "finish_export", {{"temp", temp}, {"fileName", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message.rfind("nome de arquivo inválido para exportação: ", 0), 0u) << r.error().message;
  }
  // After all the refusals the working file must still be whole, so a caller can retry with a good
  // name or discard it.
  EXPECT_EQ(test::slurp(temp), "mp3");
  EXPECT_EQ(test::slurp(d / "musica.mp3"), "the user's");
  EXPECT_TRUE(fs::exists(d / ".harmonela-export-OPENED/out.mp3"));

  // A link where ffmpeg's file should be is not moved into a name.
  fs::remove(temp);
  fs::create_symlink(top_ / "secret", temp);
  auto linked = call(dirs, "finish_export", {{"temp", temp}, {"fileName", "Santo.mp3"}});
  ASSERT_FALSE(linked.ok());
  // The link's target does not exist, so a plain exists would follow it and answer false even if
  // the link had been moved here. Using symlink_status sees the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "Santo.mp3")));
}

TEST_F(ExportTargetTest, DiscardRemovesTheWorkingFileAndItsFolder) {
  const AppDirs dirs = dirs_with_user_dirs();
  // ffmpeg wrote part of a file, or failed before writing anything.
  for (bool wrote : {true, false}) {
    SCOPED_TRACE(wrote ? "written" : "never written");
    auto temp = call(dirs, "prepare_export");
    ASSERT_TRUE(temp.ok()) << temp.error().message;
    const fs::path path = temp.value().get<std::string>();
    if (wrote) std::ofstream(path) << "half";
    auto r = call(dirs, "discard_export", {{"temp", path.string()}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(fs::exists(path.parent_path()));
    // The download folder, made by prepare, stays but must hold nothing. This also lets the second
    // round start clean.
    EXPECT_TRUE(fs::is_empty(dirs.downloads));
    // Gone: a second discard is refused.
    EXPECT_FALSE(call(dirs, "discard_export", {{"temp", path.string()}}).ok());
  }
}

TEST_F(ExportTargetTest, PrepareSweepsOnlyWorkingFoldersAnInterruptedExportLeft) {
  const AppDirs dirs = dirs_with_user_dirs();
  const fs::path d = dirs.downloads;
  const auto hours_ago = [](int h) { return fs::file_time_type::clock::now() - std::chrono::hours(h); };
  // A working folder as mkdtemp makes it, then set `age` hours back (its
  // file and then the folder, as writing the file moves the folder's time).
  const auto work = [&](const std::string& name, int age, const std::function<void(const fs::path&)>& fill) {
    const fs::path p = d / name;
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
    fill(p);
    // Setting the time follows links, so a link at out.mp3 is skipped: the change would land on
    // its target instead. A folder without the file is skipped too.
    if (fs::exists(fs::symlink_status(p / "out.mp3")) && !fs::is_symlink(p / "out.mp3"))
      fs::last_write_time(p / "out.mp3", hours_ago(age));
    fs::last_write_time(p, hours_ago(age));
  };
  const auto mp3 = [](const fs::path& p) { std::ofstream(p / "out.mp3") << "half"; };
  const auto nothing = [](const fs::path&) {};

  struct Case {
    const char* what;
    std::function<void()> make;
    std::string name;
    bool swept;
  };
  const Case cases[] = {
      {"two hours old, half a file", [&] { work(".harmonela-export-Old001", 2, mp3); }, ".harmonela-export-Old001", true},
      {"two hours old, empty", [&] { work(".harmonela-export-Old002", 2, nothing); }, ".harmonela-export-Old002", true},
      {"an export under way", [&] { work(".harmonela-export-New001", 0, mp3); }, ".harmonela-export-New001", false},
      {"the file written just now in an old folder",
       [&] {
         work(".harmonela-export-New002", 2, mp3);
         // Changing the file's time leaves the folder's at two hours ago. The folder must be kept,
         // so its own age is not enough to call an export abandoned.
         fs::last_write_time(d / ".harmonela-export-New002/out.mp3", hours_ago(0));
       },
       ".harmonela-export-New002", false},
      {"something else inside",
       [&] { work(".harmonela-export-Mine01", 2, [](const fs::path& p) { std::ofstream(p / "nota.txt") << "x"; }); },
       ".harmonela-export-Mine01", false},
      {"a link where the file goes",
       [&] {
         std::ofstream(top_ / "secret") << "kept";
         // The folder is old and private and the file name is right, so the link is what must save
         // it from the sweep. The target's content is checked after the run.
         work(".harmonela-export-Link01", 2, [&](const fs::path& p) { fs::create_symlink(top_ / "secret", p / "out.mp3"); });
       },
       ".harmonela-export-Link01", false},
      {"open to others",
       [&] {
         work(".harmonela-export-Open01", 2, mp3);
         ::chmod((d / ".harmonela-export-Open01").c_str(), 0755);
       },
       ".harmonela-export-Open01", false},
      {"a link to an old working folder",
       [&] {
         work(".harmonela-export-Real01", 0, mp3);
         fs::create_symlink(d / ".harmonela-export-Real01", d / ".harmonela-export-Link02");
       },
       ".harmonela-export-Link02", false},
      {"a name not of the host's making", [&] { work(".harmonela-export-short", 2, mp3); }, ".harmonela-export-short",
       false},
      {"the user's own folder", [&] { work("harmonela-export-Old003", 2, mp3); }, "harmonela-export-Old003", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(d);
    fs::create_directories(d);
    c.make();
    const auto before = snapshot(d);
    auto r = call(dirs, "prepare_export");
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto after = snapshot(d);
    // The prepare that sweeps also makes a new working folder. It is taken out of the listing so
    // that what remains can be compared with the earlier one.
    after.erase(fs::path(r.value().get<std::string>()).parent_path().filename().string());
    auto expected = before;
    // A swept case loses exactly its own entry, and a kept case must match the earlier listing in
    // full.
    if (c.swept) expected.erase(c.name);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(fs::exists(fs::symlink_status(d / c.name)), !c.swept);
    if (fs::exists(top_ / "secret")) {
      EXPECT_EQ(test::slurp(top_ / "secret"), "kept");
    }
  }
}

}  // namespace
}  // namespace harmonela
