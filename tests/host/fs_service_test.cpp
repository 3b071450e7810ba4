/*
 * Runs the file commands by name through a command registry and then looks at the disk directly,
 * so that an answer and its real effect are checked apart. The fixture builds a temporary tree
 * with the application's directories, a download folder and an outside directory holding a secret,
 * and registers the service on it. Tests send JSON arguments through call(), mostly by way of ok()
 * and fails(), which turn an unexpected outcome into a recorded failure. Within a test the steps
 * build on files left by earlier ones, so their order matters.
 */
#include "services/fs/fs_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "service_call.hpp"

namespace fs = std::filesystem;
using harmonela::CommandRegistry;
using harmonela::Json;
using harmonela::Result;
using harmonela::ServiceContext;

namespace {

using harmonela::test::slurp;

// Gives each test its own tree and its own registry. `top` holds everything, including what must
// stay out of the service's reach, so a command that wrongly escapes its scope into the outside or
// download folder still lands in a place TearDown deletes.
class FsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = harmonela::test::make_temp_top("fs");
    // An empty path would make `top / "Downloads"` a relative one, and the directories below would
    // be made in the working directory.
    ASSERT_FALSE(top.empty());
    ctx.dirs = harmonela::test::app_dirs_under(top);
    // The download folder exists but is not part of the service's scope, so a refusal to write
    // there cannot be put down to a missing directory.
    ctx.dirs.downloads = top / "Downloads";
    ctx.dirs.home = top;
    for (const auto& d : {ctx.dirs.config, ctx.dirs.data, ctx.dirs.cache, ctx.dirs.downloads,
                          top / "outside"})
      fs::create_directories(d);
    std::ofstream(top / "outside/secret.txt") << "secret";
    // The service is given its directories here, so they are filled in first.
    harmonela::register_fs_service(registry, ctx);
    data = ctx.dirs.data;
  }
  void TearDown() override { fs::remove_all(top); }

  Result<Json> call(const std::string& command, Json args) {
    return harmonela::test::run_command(registry, command, std::move(args));
  }
  // The check is not fatal: after a failure the test goes on with a null Json, and a loop over it
  // simply has no entries.
  Json ok(const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok()) << command << ": " << r.error().message;
    return r.ok() ? r.value() : Json();
  }
  // The message is returned for callers that care about the reason; the others only need the
  // failure. An unexpected success gives an empty string, so a comparison with an expected message
  // fails as well. The value is dumped only when the check fails, since gtest evaluates the
  // streamed part only then.
  std::string fails(const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r.ok()) << command << " unexpectedly succeeded: " << r.value().dump();
    return r.ok() ? std::string() : r.error().message;
  }
  static std::string s(const fs::path& p) { return p.string(); }

  fs::path top, data;
  ServiceContext ctx;
  CommandRegistry registry;
};

TEST_F(FsServiceTest, RegistersEveryFileCommand) {
  for (const char* name : {"fs.exists", "fs.mkdir", "fs.read_dir", "fs.remove", "fs.read_file",
                           "fs.write_file", "fs.read_text_file", "fs.write_text_file",
                           "fs.copy_file", "fs.rename", "fs.stat", "fs.lstat", "fs.truncate"})
    EXPECT_NE(registry.find(name), nullptr) << name;
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(registry.services().size(), 1u);
  EXPECT_EQ(registry.services()[0], "fs");
}

TEST_F(FsServiceTest, DirectoriesAreMadeListedAndRemoved) {
  const fs::path audio = data / "audio";
  // A missing path inside the scope is an ordinary `false`, not an error.
  EXPECT_EQ(ok("fs.exists", {{"path", s(audio)}}), false);
  // Without `recursive` a missing parent is an error; with it, parents are made.
  fails("fs.mkdir", {{"path", s(audio / "a/b")}});
  ok("fs.mkdir", {{"path", s(audio / "a/b")}, {"options", {{"recursive", true}}}});
  // Repeating a recursive mkdir on an existing directory succeeds, while the plain form after it
  // must fail on the same directory.
  ok("fs.mkdir", {{"path", s(audio / "a/b")}, {"options", {{"recursive", true}}}});
  fails("fs.mkdir", {{"path", s(audio / "a/b")}});
  EXPECT_EQ(ok("fs.exists", {{"path", s(audio / "a/b")}}), true);

  std::ofstream(audio / "song.m4a") << "x";
  fs::create_symlink("song.m4a", audio / "alias");
  // The target is a directory outside the scope. Listing the parent must still work and describe
  // the link itself, without following it.
  fs::create_symlink(top / "outside", audio / "out");
  // A file where a directory is wanted.
  EXPECT_FALSE(fails("fs.mkdir", {{"path", s(audio / "song.m4a")},
                                  {"options", {{"recursive", true}}}}).empty());

  Json entries = ok("fs.read_dir", {{"path", s(audio)}});
  std::set<std::string> seen;
  for (const auto& e : entries) {
    const std::string name = e["name"];
    seen.insert(name);
    // Exactly one of the three flags is true for an entry: `out` counts as a link and not as a
    // directory, although its target is one.
    const bool link = name == "alias" || name == "out";
    EXPECT_EQ(e["isSymlink"], link) << name;
    EXPECT_EQ(e["isDirectory"], name == "a") << name;
    EXPECT_EQ(e["isFile"], name == "song.m4a") << name;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "song.m4a", "alias", "out"}));
  fails("fs.read_dir", {{"path", s(data / "missing")}});

  // One file, an empty directory, then a tree only with `recursive`.
  ok("fs.remove", {{"path", s(audio / "song.m4a")}});
  EXPECT_FALSE(fs::exists(audio / "song.m4a"));
  ok("fs.remove", {{"path", s(audio / "a/b")}});
  // Fills `a` again after `a/b` was removed, so that the plain remove meets a directory that is
  // not empty.
  fs::create_directories(audio / "a/c/d");
  fails("fs.remove", {{"path", s(audio / "a")}});
  // The refused remove must not have deleted part of the tree on its way to the error.
  EXPECT_TRUE(fs::exists(audio / "a/c/d"));
  ok("fs.remove", {{"path", s(audio / "a")}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(fs::exists(audio / "a"));
  fails("fs.remove", {{"path", s(audio / "a")}});
}

TEST_F(FsServiceTest, LinksAreRemovedAndInspectedAsThemselves) {
  fs::create_directories(data / "tree");
  fs::create_directory_symlink(top / "outside", data / "tree/out");
  fs::create_symlink(top / "outside/secret.txt", data / "secret_link");

  // lstat describes the link; stat would follow it out and is refused.
  Json st = ok("fs.lstat", {{"path", s(data / "secret_link")}});
  EXPECT_EQ(st["isSymlink"], true);
  // The error names the link as the caller gave it, not the outside file it leads to.
  EXPECT_EQ(fails("fs.stat", {{"path", s(data / "secret_link")}}),
            "forbidden path: " + s(data / "secret_link"));
  EXPECT_EQ(fails("fs.read_text_file", {{"path", s(data / "secret_link")}}),
            "forbidden path: " + s(data / "secret_link"));

  // Removing the link, or a tree holding a link, leaves the target alone.
  ok("fs.remove", {{"path", s(data / "secret_link")}});
  // Asks about the link itself; fs::exists would follow it and report on the secret file.
  EXPECT_FALSE(fs::is_symlink(data / "secret_link"));
  ok("fs.remove", {{"path", s(data / "tree")}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(fs::exists(data / "tree"));
  EXPECT_EQ(slurp(top / "outside/secret.txt"), "secret");
}

TEST_F(FsServiceTest, FileContentsRoundTrip) {
  std::string all_bytes;
  // Every byte value once, NUL and sequences that are not valid UTF-8 included, so any treatment
  // of the contents as text would show.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const fs::path bin = data / "blob.bin";
  ok("fs.write_file", {{"path", s(bin)},
                       {"data", Json::binary(Json::binary_t::container_type(all_bytes.begin(),
                                                                            all_bytes.end()))}});
  Json read = ok("fs.read_file", {{"path", s(bin)}});
  ASSERT_TRUE(read.is_binary());
  EXPECT_EQ(std::string(read.get_binary().begin(), read.get_binary().end()), all_bytes);

  // A list of numbers is accepted as bytes; a value outside 0-255 is not.
  ok("fs.write_file", {{"path", s(bin)}, {"data", {104, 105}}});
  // The two bytes 104 and 105 replace the 256 written before, so the old contents must be gone and
  // not just overwritten at the front.
  EXPECT_EQ(slurp(bin), "hi");
  fails("fs.write_file", {{"path", s(bin)}, {"data", {104, 256}}});
  fails("fs.write_file", {{"path", s(bin)}, {"data", "text"}});
  // In the refused list 104 was valid and only 256 was not. The old contents are still whole, so
  // the data is checked before the file is emptied or written.
  EXPECT_EQ(slurp(bin), "hi");

  const fs::path text = ctx.dirs.config / "notes.txt";
  ok("fs.write_text_file", {{"path", s(text)}, {"data", "Ministério de louvor\n"}});
  ok("fs.write_text_file",
     {{"path", s(text)}, {"data", "culto"}, {"options", {{"append", true}}}});
  EXPECT_EQ(ok("fs.read_text_file", {{"path", s(text)}}), "Ministério de louvor\nculto");
  fails("fs.write_text_file", {{"path", s(ctx.dirs.config / "new.txt")},
                               {"data", "x"},
                               {"options", {{"create", false}}}});
  EXPECT_FALSE(fs::exists(ctx.dirs.config / "new.txt"));

  Json st = ok("fs.stat", {{"path", s(text)}});
  // The size is in bytes, not characters: the text has 26 characters, but "é" takes two bytes in
  // UTF-8, which makes 27.
  EXPECT_EQ(st["size"], std::string("Ministério de louvor\nculto").size());
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["isDirectory"], false);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The time is in milliseconds since the epoch; a value in seconds would miss by far more than
  // the minute allowed here.
  EXPECT_LE(std::llabs(st["mtime"].get<std::int64_t>() - now_ms), 60'000);

  // The length counts bytes too. Five of them end before the two-byte "é", so the result is still
  // valid text.
  ok("fs.truncate", {{"path", s(text)}, {"len", 5}});
  EXPECT_EQ(slurp(text), "Minis");
  // Without `len` the file is cut to nothing.
  ok("fs.truncate", {{"path", s(text)}});
  EXPECT_EQ(fs::file_size(text), 0u);
  fails("fs.truncate", {{"path", s(text)}, {"len", -1}});

  ok("fs.copy_file", {{"fromPath", s(bin)}, {"toPath", s(ctx.dirs.cache / "copy.bin")}});
  EXPECT_EQ(slurp(ctx.dirs.cache / "copy.bin"), "hi");
  // Unlike the copy just made, which left its source for this step, a rename takes the source
  // away.
  ok("fs.rename", {{"fromPath", s(bin)}, {"toPath", s(data / "moved.bin")}});
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_EQ(slurp(data / "moved.bin"), "hi");
  fails("fs.read_file", {{"path", s(bin)}});
}

TEST_F(FsServiceTest, EveryOperationRefusesPathsOutsideTheScope) {
  const std::string secret = s(top / "outside/secret.txt");
  const std::string downloads = s(ctx.dirs.downloads / "song.mp3");
  // Shares its leading characters with the application's directory, so a plain string prefix
  // comparison would let it in.
  const std::string sibling = s(top / "share/com.harmonela.app2/x");
  const std::string inside = s(data / "inside.txt");
  std::ofstream(inside) << "mine";
  // Creating through a dangling link must not create its target outside.
  fs::create_symlink(top / "outside/created.txt", data / "dangling");
  const std::string dangling = s(data / "dangling");

  struct Case {
    const char* command;
    Json args;
    // For commands with two paths this shows which side was refused: copying the secret in names
    // the source, copying out to the download folder names the destination. Paths with ".." are
    // repeated unresolved.
    std::string refused;  // the path named in the error
  };
  const Case cases[] = {
      {"fs.exists", {{"path", secret}}, secret},
      {"fs.mkdir", {{"path", sibling}, {"options", {{"recursive", true}}}}, sibling},
      {"fs.read_dir", {{"path", s(top / "outside")}}, s(top / "outside")},
      {"fs.remove", {{"path", secret}}, secret},
      {"fs.remove", {{"path", s(top / "outside")}, {"options", {{"recursive", true}}}},
       s(top / "outside")},
      {"fs.read_file", {{"path", secret}}, secret},
      {"fs.read_text_file", {{"path", data.string() + "/../../outside/secret.txt"}},
       data.string() + "/../../outside/secret.txt"},
      {"fs.write_file", {{"path", downloads}, {"data", {1}}}, downloads},
      {"fs.write_text_file", {{"path", dangling}, {"data", "x"}}, dangling},
      {"fs.copy_file", {{"fromPath", secret}, {"toPath", inside}}, secret},
      {"fs.copy_file", {{"fromPath", inside}, {"toPath", downloads}}, downloads},
      {"fs.rename", {{"fromPath", secret}, {"toPath", inside}}, secret},
      {"fs.rename", {{"fromPath", inside}, {"toPath", downloads}}, downloads},
      {"fs.stat", {{"path", secret}}, secret},
      {"fs.lstat", {{"path", secret}}, secret},
      {"fs.truncate", {{"path", secret}}, secret},
      {"fs.exists", {{"path", "relative/path"}}, "relative/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(c.command, c.args), "forbidden path: " + c.refused) << c.command;
  }
  // The right message alone would not prove that nothing was done before the refusal, so both
  // files and the places where new ones could have appeared are checked.
  EXPECT_EQ(slurp(top / "outside/secret.txt"), "secret");
  EXPECT_EQ(slurp(inside), "mine");
  EXPECT_FALSE(fs::exists(ctx.dirs.downloads / "song.mp3"));
  EXPECT_FALSE(fs::exists(top / "outside/created.txt"));
  EXPECT_FALSE(fs::exists(top / "share/com.harmonela.app2"));

  // The same kind of call inside the local data directory is fine.
  ok("fs.mkdir", {{"path", s(ctx.dirs.local_data / "audio")}, {"options", {{"recursive", true}}}});
  EXPECT_EQ(ok("fs.exists", {{"path", s(ctx.dirs.local_data / "audio")}}), true);
}

// Only the installers write the tools the process service runs: no call may
// write, replace, remove or move them, nor move a directory holding them.
TEST_F(FsServiceTest, TheInstalledToolsAreOutOfReach) {
  const fs::path bin = harmonela::tools_dir(ctx.dirs);
  // Made directly, since the service would refuse to. The service was registered before this, so
  // the fence has to hold for a directory made later.
  fs::create_directories(bin);
  std::ofstream(bin / "yt-dlp") << "tool";
  const std::string tool = s(bin / "yt-dlp");
  const std::string mine = s(data / "mine");
  std::ofstream(mine) << "#!/bin/sh";
  // A directory with the same name as the tools' one, holding a file named like a tool. It is not
  // fenced, because the location counts and not the name.
  fs::create_directories(data / "fake/bin");
  std::ofstream(data / "fake/bin/yt-dlp") << "#!/bin/sh";

  struct Case {
    const char* command;
    Json args;
    std::string refused;
  };
  // Reading is refused as well: a tool cannot be the source of a copy, nor can its directory be
  // listed. The local data directory is inside the scope, yet moving or removing it is refused
  // because the tools are below it.
  const Case cases[] = {
      {"fs.write_file", {{"path", tool}, {"data", {35, 33}}}, tool},
      {"fs.write_text_file", {{"path", s(bin / "ffmpeg")}, {"data", "#!/bin/sh"}}, s(bin / "ffmpeg")},
      {"fs.write_text_file", {{"path", tool}, {"data", "x"}, {"options", {{"append", true}}}}, tool},
      {"fs.truncate", {{"path", tool}}, tool},
      {"fs.copy_file", {{"fromPath", mine}, {"toPath", tool}}, tool},
      {"fs.copy_file", {{"fromPath", tool}, {"toPath", mine}}, tool},
      {"fs.rename", {{"fromPath", mine}, {"toPath", tool}}, tool},
      {"fs.rename", {{"fromPath", tool}, {"toPath", mine}}, tool},
      {"fs.remove", {{"path", tool}}, tool},
      {"fs.remove", {{"path", s(bin)}, {"options", {{"recursive", true}}}}, s(bin)},
      {"fs.mkdir", {{"path", s(bin / "sub")}, {"options", {{"recursive", true}}}}, s(bin / "sub")},
      {"fs.read_dir", {{"path", s(bin)}}, s(bin)},
      // Moving the directory that holds the tools away, or another into its
      // place, would swap them as well.
      {"fs.rename", {{"fromPath", s(ctx.dirs.local_data)}, {"toPath", s(data / "../old")}},
       s(ctx.dirs.local_data)},
      {"fs.rename", {{"fromPath", s(data / "fake/bin")}, {"toPath", s(bin)}}, s(bin)},
      {"fs.remove", {{"path", s(ctx.dirs.local_data)}, {"options", {{"recursive", true}}}},
       s(ctx.dirs.local_data)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(c.command, c.args), "forbidden path: " + c.refused) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(slurp(bin / "yt-dlp"), "tool");
  EXPECT_FALSE(fs::exists(bin / "ffmpeg"));
  // Neither a copy nor a rename of the tool replaced this file, and it was not moved away itself.
  EXPECT_EQ(slurp(mine), "#!/bin/sh");

  // Beside the tools everything still works.
  ok("fs.mkdir", {{"path", s(ctx.dirs.local_data / "audio")}, {"options", {{"recursive", true}}}});
  ok("fs.rename", {{"fromPath", s(data / "fake")}, {"toPath", s(ctx.dirs.local_data / "audio/fake")}});
  // Takes the moved `fake` tree along, which is why the listing below no longer has it.
  ok("fs.remove", {{"path", s(ctx.dirs.local_data / "audio")}, {"options", {{"recursive", true}}}});
  // The same directory that may not be moved or removed can still be asked about and listed.
  EXPECT_EQ(ok("fs.exists", {{"path", s(ctx.dirs.local_data)}}), true);
  std::set<std::string> listed;
  for (const auto& e : ok("fs.read_dir", {{"path", s(ctx.dirs.local_data)}})) listed.insert(e["name"]);
  // `mine` was written under `data` and shows up under `local_data`, so the test relies on both
  // being the same directory. The name `bin` is visible here even though its contents are not.
  EXPECT_EQ(listed, (std::set<std::string>{"bin", "mine"}));
}

// Wrong argument shapes must come back as failed results with a message. They cover a value that
// is not an object, an object without the needed key, and a path of the wrong type.
TEST_F(FsServiceTest, MalformedArgumentsAreErrorsNotCrashes) {
  const Json bad[] = {Json(nullptr), Json::array(), Json("x"), Json::object(),
                      Json{{"path", 5}}, Json{{"path", nullptr}}};
  for (const char* command : {"fs.exists", "fs.read_dir", "fs.write_file", "fs.copy_file",
                              "fs.truncate"}) {
    for (const auto& args : bad) {
      EXPECT_FALSE(fails(command, args).empty()) << command << " " << args.dump();
    }
  }
  EXPECT_FALSE(fails("fs.truncate", {{"path", s(data / "x")}, {"len", "ten"}}).empty());
}

}  // namespace
