// Installing the external tools against a release server on the loopback
// interface: what is at the installed path, the status, digest, size and
// time checks, and what is left on disk after each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ffmpeg/ffmpeg.hpp"
#include "lib/commands.hpp"
#include "script_server.hpp"
#include "service_call.hpp"
#include "services/http/http_service.hpp"
#include "tools/tool_install.hpp"
#include "yt_dlp/yt_dlp.hpp"

namespace harmonela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::response;
using test::write_all;

// Both converters copy by iterator range, so zero bytes inside a string survive; the gzip data and
// the digests below depend on that.
ToolBytes bytes_of(const std::string& s) { return ToolBytes(s.begin(), s.end()); }
std::string text_of(const ToolBytes& b) { return std::string(b.begin(), b.end()); }

// Makes the parent folders first, since an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends and can be read at once.
void put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A gzip member holding `size` zero bytes (compresses to a tiny file), or
// `content` when given.
std::string gzip_of(std::size_t size, const std::string& content = "") {
  // A zeroed z_stream leaves the allocator pointers null, which makes zlib use its own allocator.
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // Level 1 favours speed, as a test compresses 128 MiB of zeros here.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // One MiB is fed again and again, so a long run of zeros is not held in memory at once.
  std::string zeros(1 << 20, '\0');
  const std::string& piece = content.empty() ? zeros : content;
  // With `content` given, `size` is ignored and the outer loop runs once, because the piece is the
  // whole input.
  std::size_t left = content.empty() ? size : content.size();
  unsigned char buf[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    // For 134217727 zeros this takes 127 full pieces of 1048576 bytes and a last one of 1048575,
    // which carries Z_FINISH. A size of 0 still passes through once and gives a valid, empty
    // member.
    std::size_t n = std::min(left, piece.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer may mean that deflate has more to give, so it is called again with fresh
    // space. Once room is left over, the piece is used up and, under Z_FINISH, the trailer is
    // written.
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Serves release assets by path; a redirect, a status or silence per path.
class ReleaseServer {
 public:
  // The fields are tried in the order hang_up, location, stall_body; status, reason and body count
  // when none of those three is set.
  struct Asset {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::string location;      // answers 302 there when set
    bool hang_up = false;      // closes without an answer
    bool stall_body = false;   // sends the head and a little, then waits
  };

  ReleaseServer()
      : server_([this](const test::Received& r, int fd) {
          Asset a;
          {
            // The asset is copied under the lock and answered after it is dropped, so a stalled
            // download does not block serve() or requests().
            std::lock_guard lock(mu_);
            // Counted before the lookup, so an unknown path adds one and a followed redirect adds
            // one for each hop.
            ++requests_;
            auto it = assets_.find(r.target);
            if (it == assets_.end()) {
              write_all(fd, response(404, "Not Found", "missing"));
              return;
            }
            a = it->second;
          }
          if (a.hang_up) return;
          if (!a.location.empty()) {
            write_all(fd, response(302, "Found", "", "Location: " + a.location + "\r\n"));
          } else if (a.stall_body) {
            // Promises 1000000 bytes and sends 3, so the client can neither finish nor see a
            // closed connection until the handler returns.
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\nabc");
            std::unique_lock lock(mu_);
            // The flag is tested before sleeping, so a release() that came earlier is not missed.
            cv_.wait(lock, [&] { return released_; });
          } else {
            write_all(fd, response(a.status, a.reason, a.body));
          }
        }) {}

  // Wakes a handler still held by stall_body before the members it uses are destroyed.
  ~ReleaseServer() { release(); }

  // A second call for the same path replaces the asset, which lets a test change the answer
  // between two downloads.
  void serve(const std::string& path, Asset a) {
    std::lock_guard lock(mu_);
    assets_[path] = std::move(a);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Ends in a slash; the tag and the asset name follow it, as in
  // /download/b6.0/ffmpeg-darwin-arm64.gz.
  std::string base() const { return url("/download/"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Asset> assets_;
  int requests_ = 0;
  // Declared last, so it starts after the mutex, the condition variable and the map its handler
  // uses, and is destroyed before them.
  test::ScriptServer server_;
};

class ToolInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = test::make_temp_top("tools");
    dirs_ = test::app_dirs_under(top_);
    // The registry is needed just to obtain the service and ends with SetUp; http_ keeps the
    // service for the test.
    CommandRegistry scratch;
    ServiceContext ctx{dirs_, nullptr};
    http_ = register_http_service(scratch, ctx, AllowList{});  // the host's own GETs need no list
  }
  void TearDown() override {
    // Runs while server_ still exists and before the folders that an install writes to are
    // deleted.
    http_->shutdown();
    fs::remove_all(top_);
  }

  // yt-dlp serving `body` as "yt-dlp_macos" of "2026.03.17", with its digest.
  ToolInstall yt_dlp_serving(const std::string& body, ReleaseServer::Asset asset = {}) {
    // Overwrites any body already in `asset`, and the digest is taken from the same bytes. A test
    // that wants a mismatch has to change the returned tool's digest.
    asset.body = body;
    server_.serve("/download/2026.03.17/yt-dlp_macos", asset);
    return yt_dlp::installer({server_.base(), "2026.03.17", "yt-dlp_macos", sha256_hex(bytes_of(body))});
  }
  // The digest covers the compressed bytes as downloaded, not the program inside them.
  ToolInstall ffmpeg_serving(const std::string& gz, ReleaseServer::Asset asset = {}) {
    asset.body = gz;
    server_.serve("/download/b6.0/ffmpeg-darwin-arm64.gz", asset);
    return ffmpeg::installer({server_.base(), "b6.0", "ffmpeg-darwin-arm64.gz", sha256_hex(bytes_of(gz))});
  }

  // The limits default to the tools' own constants; a test passes smaller ones to reach a limit
  // quickly.
  Result<std::string> ensure(const ToolInstall& tool, HostGetLimits limits = {kToolBodyLimit, kToolDownloadLimit}) {
    return ensure_tool(tool, tool_bin_path(dirs_, tool.name), *http_, limits);
  }
  fs::path installed(const std::string& name) { return dirs_.local_data / "bin" / name; }
  // Sits in the same folder as the final file, which is what the last step renames it to.
  fs::path partial(const std::string& name) { return dirs_.local_data / "bin" / (name + ".partial"); }

  fs::path top_;
  AppDirs dirs_;
  std::shared_ptr<HttpService> http_;
  ReleaseServer server_;
};

TEST_F(ToolInstallTest, InstalledFileIsUsedAsItIsWithoutARequest) {
  // The served program differs from what is on disk, so a download or a digest check would show in
  // the result.
  const auto tool = yt_dlp_serving("#!/bin/sh\necho new\n");
  put_file(installed("yt-dlp"), "whatever it holds");
  ::chmod(installed("yt-dlp").c_str(), 0644);
  auto r = ensure(tool);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), installed("yt-dlp").string());
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_EQ(test::slurp(installed("yt-dlp")), "whatever it holds");
  struct stat st {};
  ::stat(installed("yt-dlp").c_str(), &st);
  // The mask keeps the set-id and sticky bits as well as the nine permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // not checked, not changed
}

TEST_F(ToolInstallTest, InstallsOwnerOnlyThroughARedirectAndLeavesNoPartialFile) {
  // Release pages send the download on to a file host.
  const std::string program = "#!/bin/sh\necho yt-dlp\n";
  // The program comes from this second path; the release path answers 302, since a location wins
  // over a body.
  server_.serve("/files/yt-dlp", {.body = program});
  auto tool = yt_dlp_serving(program, {.location = server_.url("/files/yt-dlp")});
  tool.release.digest = sha256_hex(bytes_of(program));
  // A stale partial file must neither stop the install nor leave its text in the result.
  put_file(partial("yt-dlp"), "left by an earlier failure");
  // With no mask, any group or other bits asked for at creation would show up in the mode checked
  // below. The old mask is put back before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(0);  // the mode is exact, whatever the umask
  auto r = ensure(tool);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), installed("yt-dlp").string());
  EXPECT_EQ(test::slurp(installed("yt-dlp")), program);
  struct stat st {};
  ASSERT_EQ(::stat(installed("yt-dlp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(partial("yt-dlp")));
}

TEST_F(ToolInstallTest, EmptyFileIsReplacedAndADirectoryFailsAtTheRename) {
  const std::string program = "#!/bin/sh\necho ffmpeg\n";
  const auto tool = ffmpeg_serving(gzip_of(0, program));

  // An empty file counts as not installed, unlike the non-empty one that is used without a look
  // inside.
  put_file(installed("ffmpeg"), "");
  auto replaced = ensure(tool);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(test::slurp(installed("ffmpeg")), program);

  fs::remove(installed("ffmpeg"));
  // A regular file cannot be renamed over a directory, so the download succeeds and the last step
  // fails.
  fs::create_directories(installed("ffmpeg") / "inside");
  auto blocked = ensure(tool);
  ASSERT_FALSE(blocked.ok());
  const std::string prefix = "falha ao mover " + partial("ffmpeg").string() + " → " + installed("ffmpeg").string() + ": ";
  EXPECT_EQ(blocked.error().message.rfind(prefix, 0), 0u) << blocked.error().message;
  // The system's own reason follows the prefix; its wording is not pinned.
  EXPECT_GT(blocked.error().message.size(), prefix.size());
  // One request for each ensure: the blocked install also went as far as downloading.
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(ToolInstallTest, StatusOutsideTwoHundredsNamesCodePhraseAssetAndTag) {
  // The server's own phrase is not used: over HTTP/2 there is none.
  struct Case {
    bool ffmpeg;
    int status;
    const char* expected;
  };
  // The ffmpeg text names asset and tag, the yt-dlp text just the release. Code 599 has no
  // standard phrase, so nothing stands between the number and the dash.
  const Case cases[] = {
      {true, 404, "download retornou HTTP 404 Not Found — asset ffmpeg-darwin-arm64.gz pode não existir na tag b6.0"},
      {false, 404, "download retornou HTTP 404 Not Found — release 2026.03.17 pode não existir"},
      {false, 503, "download retornou HTTP 503 Service Unavailable — release 2026.03.17 pode não existir"},
      {true, 599, "download retornou HTTP 599 — asset ffmpeg-darwin-arm64.gz pode não existir na tag b6.0"},
  };
  for (const Case& c : cases) {
    // The odd phrase would appear in the message if the server's reason were passed on.
    ReleaseServer::Asset answer{.status = c.status, .reason = "Whatever"};
    const auto tool = c.ffmpeg ? ffmpeg_serving("x", answer) : yt_dlp_serving("x", answer);
    auto r = ensure(tool);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message, c.expected);
    EXPECT_FALSE(fs::exists(partial(tool.name)));
  }
}

TEST_F(ToolInstallTest, WrongDigestChangesNeitherFile) {
  auto tool = yt_dlp_serving("tampered bytes");
  // As long as a real SHA-256 in hex, so it is refused for its value and not its shape.
  const std::string expected(64, 'a');
  tool.release.digest = expected;
  put_file(installed("yt-dlp"), "");  // empty: the tool is installed anew
  put_file(partial("yt-dlp"), "earlier partial");
  auto r = ensure(tool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "hash do yt-dlp não bate (esperado " + expected + ", obtido " +
                                   sha256_hex(bytes_of("tampered bytes")) + ") — release pode ter sido alterada");
  // Both files keep their old content, so the digest is compared before anything is written.
  EXPECT_EQ(test::slurp(installed("yt-dlp")), "");
  EXPECT_EQ(test::slurp(partial("yt-dlp")), "earlier partial");
}

TEST_F(ToolInstallTest, DecompressedSizeIsRefusedAtTheLimitAndAcceptedOneByteBelow) {
  // The zeros shrink to a small download with a matching digest, which leaves the unpacked size as
  // the reason to refuse. The limit itself is refused, so 134217727 bytes is the largest output
  // accepted.
  auto at_limit = ensure(ffmpeg_serving(gzip_of(ffmpeg::kOutputLimit)));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message,
            "ffmpeg descompactado excedeu o limite de 134217728 bytes — release possivelmente maliciosa");
  EXPECT_FALSE(fs::exists(installed("ffmpeg")));
  EXPECT_FALSE(fs::exists(partial("ffmpeg")));

  auto below = ensure(ffmpeg_serving(gzip_of(ffmpeg::kOutputLimit - 1)));
  ASSERT_TRUE(below.ok()) << below.error().message;
  EXPECT_EQ(fs::file_size(installed("ffmpeg")), ffmpeg::kOutputLimit - 1);
}

TEST(FfmpegGunzip, FirstMemberOnlyAndBrokenStreams) {
  // Joined members form a valid gzip file that common tools unpack whole; here the second one is
  // dropped without an error.
  const std::string first = gzip_of(0, "first member"), second = gzip_of(0, "second member");
  auto two = ffmpeg::gunzip_first_member(bytes_of(first + second));
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ(text_of(two.value()), "first member");

  // A member longer than one 32 KiB read arrives whole.
  std::string big;
  // Changing numbers rather than one repeated byte, so a lost, doubled or misplaced block alters
  // the text.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919) + ",";
  auto long_one = ffmpeg::gunzip_first_member(bytes_of(gzip_of(0, big)));
  ASSERT_TRUE(long_one.ok());
  EXPECT_EQ(text_of(long_one.value()), big);

  const std::string prefix = "falha descomprimindo gz do ffmpeg: ";
  // In turn: no gzip header; the 8-byte trailer and the last 4 bytes of data cut off; no input;
  // and a good 10-byte header followed by 0xff, which opens a block of the reserved type.
  for (const std::string& broken : {std::string("not gzip at all"), first.substr(0, first.size() - 12),
                                    std::string(), first.substr(0, 10) + std::string(40, '\xff')}) {
    auto r = ffmpeg::gunzip_first_member(bytes_of(broken));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  }
}

TEST_F(ToolInstallTest, NetworkFailureThenSuccessDownloadsAgain) {
  const std::string program = "#!/bin/sh\necho ok\n";
  const auto tool = yt_dlp_serving(program, {.hang_up = true});
  auto failed = ensure(tool);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("falha de rede ao baixar yt-dlp: ", 0), 0u) << failed.error().message;
  EXPECT_FALSE(fs::exists(installed("yt-dlp")));

  // Replaces the answer at the same path. The returned tool is not needed, since address, tag and
  // digest equal those of `tool`.
  yt_dlp_serving(program);  // the network is back
  auto r = ensure(tool);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(test::slurp(installed("yt-dlp")), program);
}

TEST_F(ToolInstallTest, BodyOverItsCapOrOverTheTimeLimitIsNotInstalled) {
  struct Case {
    ReleaseServer::Asset asset;
    HostGetLimits limits;
    const char* reason_part;
  };
  // The first body has 5000 bytes against a cap of 4096; the second stops after 3 bytes and runs
  // into the 1 s limit. Both fail while reading the body, so they share a prefix that differs from
  // the one for a failed connection.
  const Case cases[] = {
      {{.body = std::string(5000, 'x')}, {4096, 10s}, "body larger than 4096 bytes"},
      {{.stall_body = true}, {kToolBodyLimit, 1s}, "not complete within 1 s"},
  };
  for (const Case& c : cases) {
    const auto tool = yt_dlp_serving(c.asset.body, c.asset);
    auto r = ensure(tool, c.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("falha lendo bytes do yt-dlp: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(installed("yt-dlp")));
    EXPECT_FALSE(fs::exists(partial("yt-dlp")));
  }
}

TEST_F(ToolInstallTest, ShutdownCancelsADownloadInFlight) {
  const auto tool = yt_dlp_serving("", {.stall_body = true});
  // Runs on its own thread because ensure() blocks until the download ends, and this thread has to
  // call shutdown meanwhile.
  auto pending = std::async(std::launch::async, [&] { return ensure(tool); });
  while (server_.requests() == 0) std::this_thread::sleep_for(10ms);
  // The request has been counted by now, but the answer's head may not have arrived. The check
  // below therefore looks for the cancel text anywhere in the message and not for a fixed prefix.
  // TearDown calls shutdown a second time.
  http_->shutdown();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Request cancelled"), std::string::npos) << r.error().message;
}

TEST_F(ToolInstallTest, DirectoryCreationAndPathFailuresHaveTheirMessages) {
  // A regular file named bin makes it impossible to create the folder of that name.
  put_file(dirs_.local_data / "bin", "a file where the folder goes");
  auto blocked = ensure(yt_dlp_serving("x"));
  ASSERT_FALSE(blocked.ok());
  const std::string prefix = "falha ao criar diretório " + (dirs_.local_data / "bin").string() + ": ";
  EXPECT_EQ(blocked.error().message.rfind(prefix, 0), 0u) << blocked.error().message;
  // The folder is made before the download, so this failure costs no request.
  EXPECT_EQ(server_.requests(), 0);

  // A default AppDirs has no data folder to build a path from.
  AppDirs none;
  auto unresolved = yt_dlp::bin_path(none);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().message.rfind("falha ao resolver appLocalDataDir: ", 0), 0u);
}

TEST_F(ToolInstallTest, CommandsAnswerTheInstalledPaths) {
  // Installed already, so the build's own release addresses are never asked.
  put_file(installed("yt-dlp"), "x");
  // A single byte is enough to count as installed.
  put_file(installed("ffmpeg"), "x");
  CommandRegistry registry;
  register_program_commands(registry, ServiceContext{dirs_, nullptr}, http_);
  for (const char* name : {"yt-dlp", "ffmpeg"}) {
    // The command names use an underscore where the file name has a dash: yt-dlp becomes
    // ensure_yt_dlp.
    const std::string command = std::string("ensure_") + (name[0] == 'y' ? "yt_dlp" : "ffmpeg");
    auto r = test::run_command(registry, command, Json::object());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), Json(installed(name).string()));
  }
}

}  // namespace
}  // namespace harmonela
