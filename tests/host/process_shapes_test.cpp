// The command lines the page may run: the interface's jobs pass, anything
// that would make a tool do more (run a command, read or write elsewhere,
// take a second address) is refused before a process starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffmpeg/ffmpeg.hpp"
#include "service_call.hpp"
#include "services/process/command_shapes.hpp"
#include "services/process/process_service.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The id after "v=" has 11 characters. The refused cases bracket that length: one drops the last
// character for 10, another appends "Q" for 12.
const std::string kUrl = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
// Used as the stem of the song file and of the download targets; it is one path component without
// dots, so extensions and folders can be added around it.
const std::string kSongId = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

// Each test gets its own temporary tree with one song and one prepared export folder. The builders
// return complete argument lists, and the refusal tests edit those lists by position, so adding or
// moving an argument in a builder means checking each index passed to edited().
class ProcessShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = test::make_temp_top("shapes");
    ASSERT_FALSE(top.empty());
    dirs = test::app_dirs_under(top);
    // Moved under the temporary tree before prepare_export runs, so that export folders are made
    // there and not in a real download folder.
    dirs.downloads = top / "home/Downloads";
    audio = dirs.local_data / "audio";
    fs::create_directories(audio);
    fs::create_directories(top / "outside");
    // The text is no real audio; the file is there so that the input path names something that
    // exists, and no test here decodes it.
    std::ofstream(audio / (kSongId + ".m4a")) << "audio";
    auto made = ffmpeg::prepare_export(dirs);
    ASSERT_TRUE(made.ok()) << made.error().message;
    // A path to the output file, not to its folder: tests take parent_path() of it to reach the
    // export folder.
    work = made.value();
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so a half-built tree is removed
  // too.
  void TearDown() override { fs::remove_all(top); }

  std::string song() const { return (audio / (kSongId + ".m4a")).string(); }
  // Eleven arguments: the output template is at 8, "--" at 9 and the address at 10. Inserting at 9
  // therefore adds an option while options are still being read.
  Args download(const std::string& out, const std::string& url = kUrl) const {
    return {"--ignore-config", "--no-playlist", "-f", "bestaudio[ext=m4a]/bestaudio", "--newline",
            "--socket-timeout", "10", "-o", out, "--", url};
  }
  // Seven arguments, "--" at 5 and the address at 6; inserting at 7 appends after the address.
  Args metadata(const std::string& url = kUrl) const {
    return {"--ignore-config", "--no-playlist", "--no-download", "--print",
            "%(title)s|||%(uploader)s|||%(duration)s", "--", url};
  }
  // The words are joined to the "ytsearch5:" prefix and stay a single argument at 6, after "--",
  // so spaces and dashes in them cannot start another argument.
  Args search(const std::string& words) const {
    return {"--ignore-config", "--flat-playlist", "--dump-json", "--socket-timeout", "10", "--", "ytsearch5:" + words};
  }
  // "--" is at 4 here, so replacing index 4 with nothing leaves the address where an option could
  // stand.
  Args preview(const std::string& url = kUrl) const {
    return {"--ignore-config", "-f", "140/bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio", "--get-url", "--", url};
  }
  // "-n" at 7 tells ffmpeg not to overwrite an existing output, and the output at 8 comes last;
  // inserting at 9 adds a second output after it.
  Args export_mp3(const std::string& in, const std::string& out) const {
    return {"-nostdin", "-i", in, "-codec:a", "libmp3lame", "-qscale:a", "2", "-n", out};
  }
  // The filter's option is at 5 and its value at 6. The null format at 8 with "-" at 9 means the
  // analysis leaves no media file.
  Args loudness(const std::string& in) const {
    return {"-nostdin", "-hide_banner", "-nostats", "-i", in, "-filter:a", "ebur128=peak=true", "-f", "null", "-"};
  }
  // Joining does not normalise the path: out("../bin/yt-dlp") keeps its ".." and reaches the check
  // as written. The extension field is appended last, so a field passed in `below` becomes a
  // second one.
  std::string out(const std::string& below) const { return (audio / below).string() + ".%(ext)s"; }

  fs::path top, audio;
  AppDirs dirs;
  std::string work;
};

// `what` only labels a failure message; `program` and `args` are what check() receives.
struct Command {
  const char* what;
  const char* program;
  Args args;
};

// Takes whatever a refused call would have streamed (nothing).
struct NoOutput : Channel {
  void send(Json) override {}
};

// One argument list changed in place: `at` replaced by `with` (or, with
// `insert`, put before it).
Args edited(Args args, std::size_t at, const Args& with, bool insert = false) {
  // Without `insert`, an empty `with` simply deletes the argument at `at`, which must then exist.
  // With `insert`, `at` may equal the size, which appends.
  if (!insert) args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
  // begin() is taken afresh because the erase above invalidates iterators from that position on.
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  return args;
}

TEST_F(ProcessShapesTest, TheInterfacesJobsPass) {
  fs::create_directories(audio / "job-1");
  // "job-1" exists by now while ".job.7/a" does not, so the jobs cover both an existing target
  // folder and one still to be made.
  const CommandShapes shapes(dirs);
  const Command jobs[] = {
      {"download into the audio folder", "yt-dlp", download(out(kSongId))},
      {"download into a job folder below it", "yt-dlp", download(out("job-1/" + kSongId))},
      {"download into a hidden job folder not made yet", "yt-dlp", download(out(".job.7/a/" + kSongId))},
      {"metadata", "yt-dlp", metadata()},
      {"metadata, an id with - and _", "yt-dlp", metadata("https://www.youtube.com/watch?v=-_aZ09-_aZ0")},
      {"search, words that look like options stay words", "yt-dlp", search("Grande é o Senhor --exec 'rm -rf ~' -o /x")},
      {"preview", "yt-dlp", preview()},
      {"mp3 export", "ffmpeg", export_mp3(song(), work)},
      {"loudness analysis", "ffmpeg", loudness(song())},
  };
  for (const auto& job : jobs) {
    auto r = shapes.check(job.program, job.args);
    // Fatal on purpose: r.value() below is meaningful only for an accepted list.
    ASSERT_TRUE(r.ok()) << job.what << ": " << r.error().message;
    // Only the analysis is background work.
    const bool analysis = std::find(job.args.begin(), job.args.end(), "ebur128=peak=true") != job.args.end();
    // The filter text marks the analysis, so of these jobs only the loudness one is expected to be
    // background work.
    EXPECT_EQ(r.value(), analysis ? JobPriority::kBackground : JobPriority::kNormal) << job.what;
  }
}

// Entries built with edited() start from an accepted list and change one place, so a wrong
// acceptance points at that change.
TEST_F(ProcessShapesTest, EverythingElseIsRefused) {
  // The target is a real folder, so a path through this link looks as if it were below the audio
  // folder but resolves outside it.
  fs::create_symlink(top / "outside", audio / "leads-out");
  fs::create_symlink("/etc/passwd", audio / "linked.m4a");
  // Export folders the host did not make as it makes them.
  const fs::path linked = dirs.downloads / ".harmonela-export-LINKED";
  // The link leads to the folder prepare_export made, so the target itself is fit for use; what
  // differs is that it is reached through a link under another name.
  fs::create_symlink(fs::path(work).parent_path(), linked);
  const fs::path open_folder = dirs.downloads / ".harmonela-export-OPENED";
  // The mode is then set with chmod because the one given at creation depends on the umask; 0755
  // lets group and others enter.
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);

  // Kept as text to build neighbours of the audio folder. "audio2" begins with the same characters
  // as "audio", so comparing bare string prefixes would wrongly accept it.
  const std::string local = dirs.local_data.string();
  const Args base_download = download(out(kSongId));
  const Args base_export = export_mp3(song(), work);
  const Args base_loudness = loudness(song());
  const CommandShapes shapes(dirs);
  const Command refused[] = {
      // yt-dlp's options that run, read or write something else
      {"--exec added", "yt-dlp", edited(base_download, 9, {"--exec", "sh -c id"}, true)},
      {"--exec for an option", "yt-dlp", edited(base_download, 4, {"--exec"})},
      {"-P added", "yt-dlp", edited(base_download, 9, {"-P", "/tmp"}, true)},
      {"--config-location", "yt-dlp", edited(metadata(), 0, {"--config-location", "/tmp/c"}, true)},
      {"--batch-file", "yt-dlp", edited(search("x"), 5, {"--batch-file", "/etc/passwd"}, true)},
      {"--load-info-json", "yt-dlp", edited(preview(), 4, {"--load-info-json", "/tmp/i.json"}, true)},
      {"configuration files read", "yt-dlp", edited(metadata(), 0, {})},
      {"a second URL", "yt-dlp", edited(metadata(), 7, {"https://www.youtube.com/watch?v=aaaaaaaaaaa"}, true)},
      {"no \"--\" before the URL", "yt-dlp", edited(preview(), 4, {})},
      {"the list cut short", "yt-dlp", Args(base_download.begin(), base_download.end() - 1)},
      // the download's output
      {"-o outside", "yt-dlp", download("/tmp/" + kSongId + ".%(ext)s")},
      {"-o over the tools", "yt-dlp", download(local + "/bin/yt-dlp.%(ext)s")},
      {"-o climbing out", "yt-dlp", download(out("../bin/yt-dlp"))},
      {"-o not normal", "yt-dlp", download(audio.string() + "//" + kSongId + ".%(ext)s")},
      {"-o through ./", "yt-dlp", download(out("./" + kSongId))},
      {"-o a sibling of the audio folder", "yt-dlp", download(local + "/audio2/" + kSongId + ".%(ext)s")},
      {"-o relative", "yt-dlp", download("audio/" + kSongId + ".%(ext)s")},
      {"-o through a link out", "yt-dlp", download(out("leads-out/" + kSongId))},
      {"-o with another field", "yt-dlp", download(out("%(title)s"))},
      {"-o with a field in a folder", "yt-dlp", download(out("%(id)s/" + kSongId))},
      {"-o expanding the environment", "yt-dlp", download(out("$HOME/" + kSongId))},
      {"-o without the extension field", "yt-dlp", download((audio / kSongId).string())},
      {"-o with a type prefix", "yt-dlp", download("infojson:" + out(kSongId))},
      // the address
      {"http", "yt-dlp", metadata("http://www.youtube.com/watch?v=dQw4w9WgXcQ")},
      {"without www", "yt-dlp", metadata("https://youtube.com/watch?v=dQw4w9WgXcQ")},
      {"another host", "yt-dlp", metadata("https://www.youtube.com.evil.example/watch?v=dQw4w9WgXcQ")},
      {"an extra query", "yt-dlp", metadata(kUrl + "&list=PL0123456789")},
      {"a short id", "yt-dlp", preview("https://www.youtube.com/watch?v=dQw4w9WgXc")},
      {"a long id", "yt-dlp", preview(kUrl + "Q")},
      {"an id with a slash", "yt-dlp", download(out(kSongId), "https://www.youtube.com/watch?v=dQw4w9/gXcQ")},
      {"a playlist", "yt-dlp", download(out(kSongId), "https://www.youtube.com/playlist?list=PL01234567")},
      // search
      {"words on two lines", "yt-dlp", search("hino\n--exec id")},
      {"more results", "yt-dlp", edited(search("x"), 6, {"ytsearch500:x"})},
      {"not a search", "yt-dlp", edited(search("x"), 6, {"/etc/passwd"})},
      // ffmpeg's input
      {"input outside", "ffmpeg", export_mp3("/etc/passwd", work)},
      {"input in a folder below", "ffmpeg", export_mp3((audio / "sub" / (kSongId + ".m4a")).string(), work)},
      {"input climbing out", "ffmpeg", export_mp3(audio.string() + "/../" + kSongId + ".m4a", work)},
      {"input a partial file", "ffmpeg", export_mp3(song() + ".part", work)},
      {"input without extension", "ffmpeg", export_mp3((audio / kSongId).string(), work)},
      {"input a link out", "ffmpeg", loudness((audio / "linked.m4a").string())},
      {"input a data address", "ffmpeg", export_mp3("data:audio/mp3;base64,AAAA", work)},
      {"input another protocol", "ffmpeg", loudness("file:" + song())},
      {"-f data", "ffmpeg", edited(base_export, 1, {"-f", "data"}, true)},
      {"an extra -i", "ffmpeg", edited(base_export, 3, {"-i", "/etc/passwd"}, true)},
      // ffmpeg's output
      {"output straight into the download folder", "ffmpeg", export_mp3(song(), (dirs.downloads / "x.mp3").string())},
      {"output outside", "ffmpeg", export_mp3(song(), "/tmp/out.mp3")},
      {"output over the tools", "ffmpeg", export_mp3(song(), local + "/bin/ffmpeg")},
      {"output replacing", "ffmpeg", edited(base_export, 7, {"-y"})},
      {"output in a folder not made", "ffmpeg", export_mp3(song(), (dirs.downloads / ".harmonela-export-ABCDEF/out.mp3").string())},
      {"output in a linked folder", "ffmpeg", export_mp3(song(), (linked / "out.mp3").string())},
      {"output in a folder others may enter", "ffmpeg", export_mp3(song(), (open_folder / "out.mp3").string())},
      {"output of another name", "ffmpeg", export_mp3(song(), (fs::path(work).parent_path() / "x.sh").string())},
      {"a second output", "ffmpeg", edited(base_export, 9, {"/tmp/b.mp3"}, true)},
      // filters that read or write files
      {"a filter reading a file", "ffmpeg", edited(base_loudness, 6, {"amovie=/etc/passwd"})},
      {"a complex filter", "ffmpeg", edited(base_loudness, 5, {"-filter_complex"})},
      {"analysis written to a file", "ffmpeg", edited(base_loudness, 9, {"/tmp/x.wav"})},
      {"analysis in another format", "ffmpeg", edited(base_loudness, 8, {"wav"})},
      // a program without jobs
      {"another program", "sh", {"-c", "id"}},
  };
  for (const auto& c : refused) {
    auto r = shapes.check(c.program, c.args);
    ASSERT_FALSE(r.ok()) << c.what;
    const std::string prefix = std::string("arguments not allowed for ") + c.program + ": ";
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the prefix; what follows varies by case.
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << c.what << ": " << r.error().message;
  }
}

TEST_F(ProcessShapesTest, TheRefusalNamesTheFirstArgumentNoJobTakesAndStaysShort) {
  const CommandShapes shapes(dirs);
  auto added = shapes.check("yt-dlp", edited(download(out(kSongId)), 9, {"--exec", "id"}, true));
  ASSERT_FALSE(added.ok());
  // The nine arguments before "--exec" match the download job, so the first one that fits no job
  // is the inserted option, not its value "id".
  EXPECT_EQ(added.error().message, "arguments not allowed for yt-dlp: \"--exec\"");

  auto cut = shapes.check("yt-dlp", {"--ignore-config", "--no-playlist"});
  ASSERT_FALSE(cut.ok());
  // Both arguments given also begin the download and metadata lists, so there is no wrong argument
  // to quote and the message reports the missing rest.
  EXPECT_EQ(cut.error().message, "arguments not allowed for yt-dlp: the list ends early");

  // A long argument is cut, never inside a character.
  auto long_one = shapes.check("ffmpeg", {"-nostdin", "-i", "/" + std::string(78, 'a') + "é" + std::string(100000, 'b')});
  ASSERT_FALSE(long_one.ok());
  // The slash and 78 letters make 79 bytes, and "é" fills bytes 80 and 81 in UTF-8. A cut after 80
  // bytes would split it, so the expected text stops before it.
  EXPECT_EQ(long_one.error().message, "arguments not allowed for ffmpeg: \"/" + std::string(78, 'a') + "…\"");
}

// Through the service as the application registers it: the refusal comes
// before any process starts, for both ways of running.
TEST_F(ProcessShapesTest, TheServiceRunsOnlyTheJobs) {
  const fs::path bin = tools_dir(dirs);
  fs::create_directories(bin);
  const fs::path ran = top / "ran";
  std::ofstream(bin / "yt-dlp") << "#!/bin/sh\necho \"$@\" >> '" << ran.string() << "'\necho ok\n";
  fs::permissions(bin / "yt-dlp", fs::perms::owner_all);

  CommandRegistry registry;
  ServiceContext ctx{dirs, nullptr};
  // No rule is passed here, unlike in process_test.cpp, which hands over its own any_arguments;
  // this exercises the default one.
  auto service = register_process_service(registry, ctx);
  for (const char* command : {"process.execute", "process.spawn"}) {
    auto r = test::run_command(registry, command,
                               {{"program", "yt-dlp"}, {"args", edited(metadata(), 0, {"--exec", "touch x"}, true)}},
                               std::make_shared<NoOutput>());
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_EQ(r.error().message, "arguments not allowed for yt-dlp: \"--exec\"");
  }
  // Must come before the accepted job below, which starts the same script and creates the file.
  EXPECT_FALSE(fs::exists(ran));

  auto job = test::run_command(registry, "process.execute", {{"program", "yt-dlp"}, {"args", metadata()}});
  ASSERT_TRUE(job.ok()) << job.error().message;
  EXPECT_EQ(job.value()["stdout"], "ok\n");
  // Ends the service while the registry and the temporary tree still exist; TearDown removes the
  // tree afterwards.
  service->shutdown();
}

}  // namespace
}  // namespace harmonela
