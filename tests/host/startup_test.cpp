// Start-up pieces: the embedded interface archive, the content-security
// policy, the order of the host services and the worker pool.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/context.hpp"
#include "lib/wiring.hpp"
#include "runtime/assets.hpp"
#include "runtime/worker_pool.hpp"

namespace harmonela {
namespace {

// Builds the archive in memory: libarchive passes its gzipped output to the write callback, which
// appends it to `out`, so no file is made. Names go in exactly as given, "./" included, because
// the lookups under test have to cope with that prefix.
std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_gnutar(a);
  // `&out` is the callback's client pointer, so `out` has to stay where it is until the archive is
  // closed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        // Returning `n` says the whole block was taken; zero or less would count as a failed
        // write.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, body] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header carries the size of the data after it, so the size must be set before the
    // header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and the gzip trailer through the callback, so `out` is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Passes pointer and length rather than a C string, because gzip data contains zero bytes. An
// empty string arrives as length 0.
Result<AssetStore> load(const std::string& bytes) {
  return AssetStore::from_tar_gz(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(EmbeddedInterface, ServesFilesFromTheArchiveWithTheirTypes) {
  auto store = load(make_tar_gz({{"./index.html", "<!doctype html>"},
                                 {"./assets/index-1.js", "console.log(1)"},
                                 {"./assets/inter-latin-400-normal.woff2", std::string("wOF2\0\x01", 6)}}));
  ASSERT_TRUE(store.ok()) << store.error().message;
  const AssetStore& s = store.value();
  // Asserted rather than expected, since the next line reads through the pointer.
  ASSERT_NE(s.find("/"), nullptr);
  EXPECT_EQ(s.find("/")->bytes, "<!doctype html>");
  EXPECT_EQ(s.find("/index.html")->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(s.find("/assets/index-1.js")->mime_type, "text/javascript; charset=utf-8");
  // The body is built with its length, 6, because it holds a zero byte: as a plain literal it
  // would stop after the 4 characters of "wOF2".
  EXPECT_EQ(s.find("/assets/inter-latin-400-normal.woff2")->bytes.size(), 6u);
  EXPECT_EQ(s.find("/assets/inter-latin-400-normal.woff2")->mime_type, "font/woff2");
  // `find` matches exact names and does not fall back to the index page as `for_request` does: a
  // folder, other letter case and paths with ".." give null.
  for (const char* missing : {"/missing.js", "/assets", "index.html/..", "/../index.html", "/INDEX.HTML"})
    EXPECT_EQ(s.find(missing), nullptr) << missing;
}

// A route of the interface loaded directly (after a reload) gets the index
// page, which routes it; files are found only by their names.
TEST(EmbeddedInterface, RoutesGetTheIndexPageAndFilesOnlyTheirOwnName) {
  auto store = load(make_tar_gz({{"./index.html", "<!doctype html>"},
                                 {"./assets/index-1.js", "console.log(1)"},
                                 {"./assets/inter-latin-400-normal.woff2", "wOF2"}}));
  ASSERT_TRUE(store.ok()) << store.error().message;
  const AssetStore& s = store.value();
  const char* page = "text/html; charset=utf-8";
  // Path and expected type; a null type means no asset may come back. "/login" and "/services/"
  // have no dot in their last segment and get the page, while "/favicon.ico" and
  // "/services/index.css" name files that are not there and stay missing. An empty path counts as
  // the root, but "relative", without its leading slash, does not.
  const std::pair<const char*, const char*> cases[] = {
      {"/", page},
      {"/index.html", page},
      {"/login", page},
      {"/services", page},
      {"/services/", page},
      {"/services/3f0c6a52-58d4-4c1e-9d0b-2f4d3c6b7a10", page},
      {"/library/add/", page},
      {"/assets/index-1.js", "text/javascript; charset=utf-8"},
      {"/assets/inter-latin-400-normal.woff2", "font/woff2"},
      // Files that are not there stay missing, whatever the folder.
      {"/assets/index-2.js", nullptr},
      {"/missing.js", nullptr},
      {"/favicon.ico", nullptr},
      {"/services/index.css", nullptr},
      {"/INDEX.HTML", nullptr},
      {"relative", nullptr},
      {"", page},
  };
  for (const auto& [path, type] : cases) {
    const Asset* asset = s.for_request(path);
    if (!type) {
      EXPECT_EQ(asset, nullptr) << path;
      continue;
    }
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->mime_type, type) << path;
  }
  EXPECT_EQ(s.for_request("/services/x")->bytes, "<!doctype html>");
}

TEST(EmbeddedInterface, BrokenArchivesAreErrorsNotCrashes) {
  // Incompressible content, so that cutting the archive cuts into the file.
  std::string noise(20000, '\0');
  std::uint32_t seed = 7;
  // A fixed seed gives the same bytes in every run. The unsigned product wraps around, which is
  // well defined, and the top 8 bits are kept because the low bits of such a generator repeat
  // quickly.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::string good = make_tar_gz({{"./index.html", noise}});
  EXPECT_FALSE(load("").ok());
  EXPECT_FALSE(load("not an archive at all").ok());
  // The archive holds a single file, so half of its bytes end inside the data of index.html.
  EXPECT_FALSE(load(good.substr(0, good.size() / 2)).ok());
  // A well-formed archive without the index page is refused too, and the message has to name the
  // missing file.
  auto no_index = load(make_tar_gz({{"./app.js", "1"}}));
  ASSERT_FALSE(no_index.ok());
  EXPECT_NE(no_index.error().message.find("index.html"), std::string::npos);
}

TEST(EmbeddedInterface, UnpackedOffTheStartIsHandedOverOnce) {
  // Unpacked while the start goes on; the one who takes it gets the real
  // interface, and a second taker an error rather than an empty store.
  InterfaceUnpacking unpacking;
  auto first = unpacking.take();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first.value().find("/index.html"), nullptr);
  EXPECT_NE(first.value().find("/index.html")->bytes.find("<div id=\"root\">"), std::string::npos);
  EXPECT_FALSE(unpacking.take().ok());
  // One never taken is waited for, not left running.
  { InterfaceUnpacking untouched; }
}

TEST(ContentSecurityPolicy, AllowsExactlyTheNeededSources) {
  std::string local = build_content_security_policy("http://127.0.0.1:54321");
  // The searched text ends in ";", which pins the end of the directive: one more source after
  // 'self' would make the check fail.
  EXPECT_NE(local.find("default-src 'self';"), std::string::npos);
  EXPECT_NE(local.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(local.find("media-src http://127.0.0.1:* blob: https://*.googlevideo.com;"), std::string::npos);
  EXPECT_NE(local.find("img-src 'self' data: https://i.ytimg.com http://127.0.0.1:* blob:;"), std::string::npos);
  EXPECT_EQ(local.find("wss://127.0.0.1"), std::string::npos);

  // A hosted backend on its own domain gets its origin and its secure
  // WebSocket form next to the service's domains.
  std::string hosted = build_content_security_policy("https://api.igreja.example/rest");
  // Cuts out the connect-src directive alone, from its name to the next ";", so that a source
  // listed under another directive cannot satisfy the checks below.
  auto connect = hosted.substr(hosted.find("connect-src"));
  connect = connect.substr(0, connect.find(';'));
  EXPECT_NE(connect.find(" https://api.igreja.example"), std::string::npos) << connect;
  EXPECT_NE(connect.find(" wss://api.igreja.example"), std::string::npos) << connect;
  EXPECT_EQ(connect.find("/rest"), std::string::npos) << connect;
  EXPECT_NE(connect.find("https://*.supabase.co https://*.supabase.in wss://*.supabase.co"), std::string::npos);
}

TEST(Startup, RegistersTheHostServicesInTheirFixedOrder) {
  CommandRegistry registry;
  EventHub events;
  auto home = std::filesystem::temp_directory_path() / "harmonela-startup-test";
  ServiceContext ctx{AppDirs{home / "config", home / "data", home / "data", home / "cache", home / "log",
                             home / "Downloads", home},
                     &events};
  HostServices services = register_host_services(registry, ctx, AppIdentity{}, "2.50.0",
                                                 ProcessControl{[](int) {}, [] {}});
  std::vector<std::string> expected = {"process", "db", "http", "fs", "updater", "process_control",
                                       "media_keys", "now_playing", "path", "secrets", "events", "app", "resources"};
  std::vector<std::string> actual = registry.services();
  // Services not built yet are simply absent; the ones present keep the order.
  std::vector<std::string> present;
  // Takes the expected names that are registered, in the expected order. If `actual` were {"db",
  // "process"}, `present` would be {"process", "db"} and the comparison would fail; a name missing
  // from `expected` or registered twice fails it as well.
  for (const auto& s : expected)
    if (std::find(actual.begin(), actual.end(), s) != actual.end()) present.push_back(s);
  EXPECT_EQ(actual, present);
  for (const char* cmd : {"ensure_ffmpeg", "ensure_yt_dlp", "app.version", "event.listen"})
    EXPECT_NE(registry.find(cmd), nullptr) << cmd;
  // Ends the services while the registry and the event hub they were given still exist.
  services.shutdown();
}

TEST(WorkerPool, RunsCallsOffTheCallerAndGrowsPastBlockedOnes) {
  WorkerPool pool(2, 8);
  // Four calls that block until released must not keep a fifth from running.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  // Four blocked calls and a fifth need five threads at once, more than the pool's first number,
  // 2, and within its second, 8.
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      ++blocked;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::promise<std::thread::id> ran;
  pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  {
    std::lock_guard lock(mu);
    // The flag changes under the mutex, so a call that has just tested it and is about to wait
    // cannot miss the notification.
    release = true;
  }
  cv.notify_all();
}

TEST(WorkerPool, SettlesOnceAfterEachBurstOfCallsAndNeverWhileOneRuns) {
  // Declared before the pool, whose callback refers to it, so it outlives the pool.
  std::atomic<int> settled{0};
  WorkerPool pool(2, 8, [&] { ++settled; }, std::chrono::milliseconds(50));
  // Polls for up to 200 x 10 ms, or 2 seconds, and returns the count it saw, so a failed check
  // shows the real number.
  auto wait_settled = [&](int n) {
    for (int i = 0; i < 200 && settled < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return settled.load();
  };
  // Nothing has run yet: nothing to hand back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(settled, 0);

  // A call that outlasts the delay keeps the pool from settling until it ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  // The shared future is captured by value, so the call waits on its own copy.
  pool.submit([&, released] {
    running = true;
    released.wait();
    running = false;
  });
  // These three end while the first call still runs; their ending must not settle the pool.
  for (int i = 0; i < 3; ++i) pool.submit([] {});
  for (int i = 0; i < 500 && !running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(running);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 200 ms is four times the 50 ms delay, and the count is still 0 because one call is running.
  EXPECT_EQ(settled, 0);
  release.set_value();
  // The four calls of this burst settle once together, not once each.
  EXPECT_EQ(wait_settled(1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(settled, 1) << "settled again with no call in between";

  // The next burst settles again.
  pool.submit([] {});
  EXPECT_EQ(wait_settled(2), 2);
}

}  // namespace
}  // namespace harmonela
