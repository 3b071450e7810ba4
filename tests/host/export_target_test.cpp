// The mp3 export's place in the user's download folder: the folder made when
// it is missing (the XDG one, or ~/Downloads), and only names the export-name
// rule gives accepted, so nothing outside that folder can be named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ffmpeg/ffmpeg.hpp"
#include "lib/commands.hpp"
#include "service_call.hpp"
#include "services/path/path_service.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;

class ExportTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { top_ = test::make_temp_top("export"); }
  void TearDown() override { fs::remove_all(top_); }

  // The directories of a user whose home is `top_/home`, with the download
  // folder that user-dirs.dirs names, if any.
  AppDirs dirs_with_user_dirs(const std::string& user_dirs = "") {
    const std::string home = (top_ / "home").string();
    fs::create_directories(top_ / "home/.config");
    if (!user_dirs.empty()) std::ofstream(top_ / "home/.config/user-dirs.dirs") << user_dirs;
    return resolve_app_dirs([home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    });
  }

  Result<Json> call(const AppDirs& dirs, const Json& args) {
    CommandRegistry registry;
    register_program_commands(registry, ServiceContext{dirs, nullptr}, nullptr);
    return test::run_command(registry, "prepare_export", args);
  }

  fs::path top_;
};

TEST_F(ExportTargetTest, MissingDownloadFolderIsMadeAndTheTargetIsInsideIt) {
  struct Case {
    const char* what;
    std::string user_dirs;
    fs::path folder;
  };
  const Case cases[] = {
      {"no user-dirs.dirs: ~/Downloads", "", top_ / "home/Downloads"},
      {"the XDG download folder, parents included", "XDG_DOWNLOAD_DIR=\"$HOME/Arquivos/Baixados\"\n",
       top_ / "home/Arquivos/Baixados"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AppDirs dirs = dirs_with_user_dirs(c.user_dirs);
    ASSERT_FALSE(fs::exists(c.folder));
    auto r = call(dirs, {{"fileName", "Grande é o Senhor_ ao vivo.mp3"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), Json((c.folder / "Grande é o Senhor_ ao vivo.mp3").string()));
    EXPECT_TRUE(fs::is_directory(c.folder));
    // Nothing but the folder: the file is ffmpeg's to write.
    EXPECT_TRUE(fs::is_empty(c.folder));

    // An existing folder and its files are left as they are.
    std::ofstream(c.folder / "outro.mp3") << "x";
    auto again = call(dirs, {{"fileName", "Grande é o Senhor_ ao vivo.mp3"}});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(test::slurp(c.folder / "outro.mp3"), "x");
    fs::remove_all(top_ / "home");
  }
}

TEST_F(ExportTargetTest, NamesTheExportRuleCannotGiveAreRefusedBeforeAnyFolderIsMade) {
  const AppDirs dirs = dirs_with_user_dirs();
  const std::string refused[] = {
      "../.bashrc.mp3", "sub/musica.mp3", "/etc/passwd.mp3", "a\\b.mp3", "a:b.mp3", "a*b.mp3", "a?b.mp3",
      "a\"b.mp3", "a<b.mp3", "a>b.mp3", "a|b.mp3", std::string("a\0b.mp3", 7),
      ".mp3", "..mp3", "musica .mp3", "musica..mp3", " musica.mp3", "\tmusica.mp3", "musica\n.mp3",
      "CON.mp3", "nul.mp3", "Com1.mp3", "LPT9.mp3",
      "musica.m4a", "musica.mp3.sh", "musica", "", std::string(252, 'a') + ".mp3",
  };
  for (const auto& name : refused) {
    auto r = call(dirs, {{"fileName", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message.rfind("nome de arquivo inválido para exportação: ", 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(fs::exists(dirs.downloads));
  EXPECT_FALSE(call(dirs, {{"fileName", 7}}).ok());

  // What the rule does give: device names with their underscore, a hidden
  // name, the longest name the system takes.
  for (const std::string& name : {std::string("_CON.mp3"), std::string("COM10.mp3"), std::string(".oculta.mp3"),
                                  std::string(251, 'a') + ".mp3"}) {
    auto r = call(dirs, {{"fileName", name}});
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_EQ(r.value(), Json((dirs.downloads / name).string()));
  }
}

TEST_F(ExportTargetTest, FolderThatCannotBeMadeOrIsNotAFolderFailsWithItsPath) {
  AppDirs dirs = dirs_with_user_dirs();
  std::ofstream(dirs.downloads) << "a file where the folder goes";
  auto file = call(dirs, {{"fileName", "musica.mp3"}});
  ASSERT_FALSE(file.ok());
  const std::string prefix = "não foi possível criar a pasta de downloads " + dirs.downloads.string() + ": ";
  EXPECT_EQ(file.error().message.rfind(prefix, 0), 0u) << file.error().message;

  fs::remove(dirs.downloads);
  fs::create_symlink(top_ / "nowhere", dirs.downloads);
  auto dangling = call(dirs, {{"fileName", "musica.mp3"}});
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message.rfind(prefix, 0), 0u) << dangling.error().message;
  EXPECT_FALSE(fs::exists(top_ / "nowhere"));

  AppDirs homeless;
  auto unknown = call(homeless, {{"fileName", "musica.mp3"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "pasta de downloads desconhecida: sem diretório home");
}

}  // namespace
}  // namespace harmonela
