// The HTTP service against small servers on the loopback interface: one
// scripted per test (each connection answered by a handler that writes raw
// HTTP), and the media server where real range answers are wanted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/http/allow_list.hpp"
#include "services/http/http_service.hpp"
#include "services/media/media_server.hpp"
#include "script_server.hpp"

namespace harmonela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::Received;
using test::response;
using test::ScriptServer;
using test::write_all;

// Gives the list in the form http.fetch takes: an array of [name, value] arrays, so {{"Range",
// "bytes=0-9"}} becomes [["Range", "bytes=0-9"]]. Each pair is wrapped in Json::array on purpose,
// because a nested brace list of string-first pairs would turn into a JSON object, which loses
// order and repeated names.
Json headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json out = Json::array();
  for (auto [n, v] : list) out.push_back(Json::array({n, v}));
  return out;
}

// Drives the service through its registered commands, as the page does, so argument parsing and
// error results are tested along with the transfers. allow_ports must come first in each test:
// until then registry_ and service_ are null and call would dereference a null pointer.
class HttpServiceTest : public ::testing::Test {
 protected:
  // Registers the service allowing exactly the given loopback ports.
  void allow_ports(std::initializer_list<std::uint16_t> ports, TransferLimits limits = {}) {
    // With an empty port list nothing is allowed for http.fetch, yet the service is still
    // registered and service_ can be used directly.
    AllowList allow;
    for (auto p : ports) ASSERT_TRUE(allow.add("http://127.0.0.1:" + std::to_string(p) + "/*").ok());
    registry_ = std::make_unique<CommandRegistry>();
    service_ = register_http_service(*registry_, ctx_, std::move(allow), limits);
  }

  // Runs a command's handler directly on the calling thread, so http.send and http.read_body block
  // here until they have an answer. Tests that need two at once wrap this in std::async. An
  // unknown command comes back as an error result instead of a null handler being called.
  Result<Json> call(const std::string& command, Json args) {
    const Handler* h = registry_->find(command);
    if (!h) return make_error("no handler " + command);
    Call c;
    c.command = command;
    c.args = std::move(args);
    // The call is marked as coming from the application's own content.
    c.origin.local_content = true;
    return (*h)(c);
  }

  // Only prepares a request and yields its rid; the request goes out with http.send, unless a
  // "send" argument asks for both at once.
  Result<Json> fetch(const std::string& url, const std::string& method = "GET", Json hdrs = Json::array(),
                     Json data = nullptr, Json extra = Json::object()) {
    Json config = {{"method", method}, {"url", url}, {"headers", hdrs}, {"data", data}};
    // Merged last, so a key in extra, such as maxRedirections, is added or replaces the one built
    // above.
    config.update(extra);
    return call("http.fetch", {{"clientConfig", config}});
  }

  // fetch + send; fails the test on an error.
  Json open(const std::string& url, const std::string& method = "GET", Json hdrs = Json::array(),
            Json data = nullptr, Json extra = Json::object()) {
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller gets a null Json instead and has to check is_null() before reading fields
    // from it.
    auto rid = fetch(url, method, hdrs, data, extra);
    EXPECT_TRUE(rid.ok()) << (rid.ok() ? "" : rid.error().message);
    if (!rid) return nullptr;
    auto res = call("http.send", {{"rid", rid.value()}});
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message);
    return res ? res.value() : Json(nullptr);
  }

  // Reads the body to its end; every piece is checked for its flag.
  std::vector<std::string> read_pieces(const Json& rid) {
    // Each answer of http.read_body is the data followed by one flag byte: 0 when more is to come,
    // 1 when the body has ended. "hello" with more to follow is six bytes, the last being 0. The
    // flag is cut off here, so the pieces hold body data only.
    std::vector<std::string> pieces;
    // The bound keeps a service that never sets the end flag from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
      auto chunk = call("http.read_body", {{"rid", rid}});
      EXPECT_TRUE(chunk.ok()) << (chunk.ok() ? "" : chunk.error().message);
      if (!chunk) break;
      const auto& bytes = chunk.value().get_binary();
      EXPECT_FALSE(bytes.empty());
      if (bytes.empty()) break;
      EXPECT_TRUE(bytes.back() == 0 || bytes.back() == 1) << int(bytes.back());
      // A lone flag byte carries no data and adds no piece, which is why an empty body gives an
      // empty vector.
      if (bytes.size() > 1) pieces.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
      if (bytes.back() != 0) break;  // the body ends with this piece
    }
    return pieces;
  }
  std::string read_all(const Json& rid) {
    std::string all;
    for (auto& p : read_pieces(rid)) all += p;
    return all;
  }

  static std::string header(const Json& res, const std::string& name) {
    for (const auto& h : res["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return "<none>";
  }

  // Declared first and so destroyed last: the service and the registry were set up with this
  // context and go before it.
  ServiceContext ctx_;
  std::unique_ptr<CommandRegistry> registry_;
  std::shared_ptr<HttpService> service_;
};

// Keeps a connection open without sending anything more until the client
// goes away (or a long guard passes), as a stalled server does. Answers
// whether the client closed it.
bool hold_until_client_leaves(int fd) {
  char byte;
  for (int waited = 0; waited < 60'000; waited += 100) {
    // 100,000 microseconds is 100 ms, the same step the loop counts, so 600 silent rounds make up
    // the 60 s guard.
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, &byte, 1, 0);
    // Zero from recv is an orderly close by the client.
    if (n == 0) return true;
    // EAGAIN or EWOULDBLOCK only means that the 100 ms passed in silence. Another error, such as a
    // connection reset, counts as the client having left.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
  return false;
}

TEST(HttpAllowList, DefaultListMatchesOnParsedSchemeHostAndPort) {
  AllowList list = default_allow_list("http://127.0.0.1:54321");
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:54321/rest/v1/songs?select=*", true},
      {"http://127.0.0.1:54321", true},
      {"https://abcd.supabase.co/rest/v1/songs", true},
      {"https://a.b.supabase.co/x", true},
      {"https://ABCD.SUPABASE.CO/auth/v1/token", true},
      {"HTTPS://abcd.supabase.co/", true},
      {"https://abcd.supabase.co:443/x", true},
      {"https://xyz.supabase.in/x", true},
      {"https://rr3---sn-abc.googlevideo.com/videoplayback?range=0-100", true},
      {"https://github.com/yt-dlp/yt-dlp/releases/download/x/yt-dlp", true},
      {"https://objects.githubusercontent.com/a", true},
      {"https://release-assets.githubusercontent.com/a", true},
      {"http://127.0.0.1:54322/", false},       // another port
      {"http://127.0.0.1/", false},             // default port is not 54321
      {"https://127.0.0.1:54321/", false},      // other scheme
      {"http://localhost:54321/", false},       // a name, not the address
      {"http://abcd.supabase.co/", false},      // http instead of https
      {"https://supabase.co/", false},          // the bare domain has no subdomain
      {"https://abcd.supabase.co:8443/", false},
      {"https://abcd.supabase.co.evil.com/", false},
      {"https://evilsupabase.co/", false},
      {"https://evil.com@abcd.supabase.co/", false},  // userinfo is never accepted
      {"https://abcd.supabase.co@evil.com/", false},
      {"https://abcd.supabase.co%2f@evil.com/", false},
      {"https://evil.com\\@abcd.supabase.co/", false},
      {"https://evil.com#@abcd.supabase.co/", false},
      {"https://abcd.supabase.co./", false},    // trailing dot
      {"https://www.github.com/", false},       // github.com is exact
      {"https://gist.githubusercontent.com/", false},
      {"https://googlevideo.com/", false},
      {"https://x.googlevideo.com.evil/", false},
      {"ftp://abcd.supabase.co/", false},
      {"abcd.supabase.co/rest", false},         // no scheme
      {"//abcd.supabase.co/", false},
      {"https://[::1]/", false},
      {"not a url", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(list.allows(url), allowed) << url;

  // check gives the same verdict as allows, but as a result whose message names the refused URL in
  // full. Other tests compare this text exactly.
  auto refused = list.check("https://evil.com/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "url not allowed on the configured scope: https://evil.com/x");
}

// The backend's address becomes one exact origin next to the built-in patterns: its subdomains,
// another port and plain http stay refused.
TEST(HttpAllowList, BackendOnItsOwnDomainAddsOnlyItsOrigin) {
  AllowList list = default_allow_list("https://api.example.org/");
  EXPECT_TRUE(list.allows("https://api.example.org/rest/v1/songs"));
  // Host names are compared without regard to case, and 443 is the default port of https, so this
  // is the same origin.
  EXPECT_TRUE(list.allows("https://API.example.org:443/x"));
  EXPECT_FALSE(list.allows("http://api.example.org/"));
  EXPECT_FALSE(list.allows("https://api.example.org:444/"));
  EXPECT_FALSE(list.allows("https://x.api.example.org/"));
  EXPECT_TRUE(list.allows("https://abcd.supabase.co/"));
  // A backend already covered adds nothing.
  EXPECT_EQ(default_allow_list("https://abcd.supabase.co").patterns().size(),
            default_allow_list("http://127.0.0.1:54321").patterns().size());

  // One broken part per pattern: no path, a scheme that is not supported, port 0, a port above
  // 65535, an empty host label, and a wildcard with no domain behind it. add has to report these,
  // as a pattern accepted by mistake could allow far more than intended.
  AllowList custom;
  for (const char* bad : {"https://*.x.com", "ftp://x.com/*", "https://x.com:0/*", "https://x.com:99999/*",
                          "https://x..com/*", "https://*/*"})
    EXPECT_FALSE(custom.add(bad).ok()) << bad;
}

TEST_F(HttpServiceTest, RefusedUrlFailsBeforeAnyTraffic) {
  // A real listener on a port that is not allowed, so that a connection made in spite of the
  // refusal would be counted.
  ScriptServer outside([](const Received&, int fd) { write_all(fd, response(200, "OK", "secret")); });
  allow_ports({1});
  // Three reasons for refusal: another port, userinfo in front of an otherwise allowed address,
  // and a foreign host.
  for (const std::string& url : {outside.url("/x"), std::string("http://user@127.0.0.1:1/"), std::string("https://evil.example/")}) {
    auto rid = fetch(url);
    ASSERT_FALSE(rid.ok()) << url;
    EXPECT_EQ(rid.error().message, "url not allowed on the configured scope: " + url);
  }
  // Gives a connection started in the background time to arrive; without the wait the count could
  // be zero merely because it was read too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outside.connections, 0);
}

TEST_F(HttpServiceTest, StatusHeadersAndRequestPassThrough) {
  ScriptServer server([](const Received& r, int fd) {
    // Echoing the request as the body lets the client side check the method, target and body the
    // server really got.
    std::string echo = r.method + " " + r.target + " " + r.body;
    write_all(fd, response(201, "Created Here", echo, "X-Thing: a b\r\nContent-Range: bytes 0-1/2\r\n"));
  });
  allow_ports({server.port});
  // The data is passed as binary JSON, since the service takes bytes and refuses a plain string as
  // a body.
  Json res = open(server.url("/rest/v1/songs?select=*"), "POST",
                  headers({{"Range", "bytes=10-19"},
                           {"Authorization", "Bearer tok.en"},
                           {"apikey", "anon-key"},
                           {"Content-Type", "application/json"},
                           {"Prefer", "return=representation"}}),
                  Json::binary({'{', '"', 'a', '"', ':', '1', '}'}));
  ASSERT_FALSE(res.is_null());
  EXPECT_EQ(res["status"], 201);
  EXPECT_EQ(res["statusText"], "Created Here");
  EXPECT_EQ(res["url"], server.url("/rest/v1/songs?select=*"));
  EXPECT_EQ(header(res, "X-Thing"), "a b");
  EXPECT_EQ(header(res, "Content-Range"), "bytes 0-1/2");
  EXPECT_EQ(read_all(res["rid"]), "POST /rest/v1/songs?select=* {\"a\":1}");

  // The server's record is keyed by lower-case header names, hence "apikey" and "content-type"
  // below whatever the case in the request.
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["range"], "bytes=10-19");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok.en");
  EXPECT_EQ(seen[0].headers["apikey"], "anon-key");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["prefer"], "return=representation");
  // An Expect header would ask the server for an interim answer before the body, which the handler
  // does not write.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);

  // Methods with and without a body; a bodiless POST sends no invented type.
  for (const char* method : {"PATCH", "DELETE", "PUT", "POST"}) {
    Json r = open(server.url("/m"), method);
    ASSERT_FALSE(r.is_null());
    // The echo ends in a space because the body after it is empty.
    EXPECT_EQ(read_all(r["rid"]), std::string(method) + " /m ");
  }
  // POST is last in the loop, so back() is the bodiless POST.
  EXPECT_EQ(server.received().back().headers.count("content-type"), 0u);

  // Header values that would split the request are refused.
  auto bad = fetch(server.url("/"), "GET", headers({{"X", "a\r\nInjected: 1"}}));
  // The refusal comes from fetch itself, before there is a rid to send.
  EXPECT_FALSE(bad.ok());
}

TEST_F(HttpServiceTest, NoBodyStatusesAndEmptyBody) {
  ScriptServer server([](const Received& r, int fd) {
    // The path names the status to answer with: "/204" gives 204.
    int status = std::stoi(r.target.substr(1));
    std::string line = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    // A 200 needs the explicit zero length, or its body would run until the connection closes. 204
    // and 304 have no body by definition, so their head alone is complete.
    if (status == 200) write_all(fd, line + "Content-Length: 0\r\n\r\n");
    else write_all(fd, line + "\r\n");
  });
  allow_ports({server.port});
  for (int status : {204, 304, 200}) {
    Json res = open(server.url("/" + std::to_string(status)));
    ASSERT_FALSE(res.is_null());
    EXPECT_EQ(res["status"], status);
    EXPECT_TRUE(read_pieces(res["rid"]).empty()) << status;
    // The response is released once its end was read.
    EXPECT_FALSE(call("http.read_body", {{"rid", res["rid"]}}).ok());
  }
}

TEST_F(HttpServiceTest, BodyArrivesInPiecesBeforeItIsComplete) {
  // Lets the test decide when the server may finish, so the order of events does not depend on
  // timing.
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future().share();
  ScriptServer server([&](const Received&, int fd) {
    // A chunked body has no length up front and ends only with its zero-size chunk, so after
    // "hello" the client cannot take it as complete.
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    // The rest only after the reader has had the first piece.
    if (first_read_done.wait_for(5s) != std::future_status::ready) return;
    write_all(fd, "6\r\n world\r\n0\r\n\r\n");
  });
  allow_ports({server.port});
  Json res = open(server.url("/stream"));
  ASSERT_FALSE(res.is_null());
  auto chunk = call("http.read_body", {{"rid", res["rid"]}});
  ASSERT_TRUE(chunk.ok());
  const auto& bytes = chunk.value().get_binary();
  // The flag 0 says that more follows. It is appended as a char because the literal "hello\0"
  // would be cut at its null byte when made into a string.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("hello") + '\0');
  // Only now may the server write the rest. A service that waited for the whole body would not
  // have answered the read above until the handler gave up after 5 s.
  first_read.set_value();
  EXPECT_EQ(read_all(res["rid"]), " world");
}

// A body that is all in comes in one piece that also says it is the last:
// no round trip for the end alone, and the request is gone after it.
TEST_F(HttpServiceTest, BodyAllInEndsWithItsLastPiece) {
  ScriptServer server([](const Received&, int fd) { write_all(fd, response(200, "OK", "all of it")); });
  allow_ports({server.port});
  Json res = open(server.url("/whole"));
  ASSERT_FALSE(res.is_null());
  std::this_thread::sleep_for(300ms);  // the transfer finishes meanwhile
  auto chunk = call("http.read_body", {{"rid", res["rid"]}});
  ASSERT_TRUE(chunk.ok());
  const auto& bytes = chunk.value().get_binary();
  // The final flag 1 rides on the data itself; no further read is needed to learn of the end.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("all of it") + '\1');
  // The rid went with the last piece, so another read is an error and not an empty answer.
  EXPECT_FALSE(call("http.read_body", {{"rid", res["rid"]}}).ok());
}

// Asked for, a small body that is all in comes with its head, and nothing
// is left to read; a large one, or one still coming, is read as before.
// A fetch may also send its request and answer as the send.
TEST_F(HttpServiceTest, ASmallBodyAllInComesWithItsHeadWhenAskedAndFetchMaySendAtOnce) {
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future().share();
  // 2 MiB is above what the service hands over together with the head.
  const std::string large(2 * 1024 * 1024, 'x');
  ScriptServer server([&](const Received& r, int fd) {
    if (r.target == "/small" || r.target == "/large") {
      write_all(fd, response(200, "OK", r.target == "/small" ? "all of it" : large));
      return;
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    if (first_read_done.wait_for(5s) != std::future_status::ready) return;
    write_all(fd, "6\r\n world\r\n0\r\n\r\n");
  });
  allow_ports({server.port});
  // The lambda uses EXPECT because it returns a value; wholeBody asks for the body inside the
  // answer to send.
  auto send = [&](const std::string& path) -> Json {
    auto rid = fetch(server.url(path));
    EXPECT_TRUE(rid.ok());
    auto res = call("http.send", {{"rid", rid.value()}, {"wholeBody", true}});
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message);
    return res ? res.value() : Json(nullptr);
  };

  Json small = send("/small");
  ASSERT_TRUE(small.contains("body"));
  // A body delivered with the head has no flag byte, unlike the pieces of http.read_body.
  const auto& bytes = small["body"].get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "all of it");
  // With the body handed over the rid is already released, so reading it fails. Cancelling it
  // still succeeds, so a caller may clean up without knowing how the body came.
  EXPECT_FALSE(call("http.read_body", {{"rid", small["rid"]}}).ok());
  EXPECT_TRUE(call("http.cancel_body", {{"rid", small["rid"]}}).ok());

  Json big = send("/large");
  EXPECT_FALSE(big.contains("body"));
  EXPECT_EQ(read_all(big["rid"]), large);

  // Only "hello" can have arrived by now and the end is not known, so send must answer without a
  // body instead of waiting for it. The server is released after that check.
  Json streaming = send("/stream");
  EXPECT_FALSE(streaming.contains("body"));
  first_read.set_value();
  EXPECT_EQ(read_all(streaming["rid"]), "hello world");

  // Fetched and sent in one call: answered as the send.
  Json config = {{"method", "GET"}, {"url", server.url("/small")}, {"headers", Json::array()}, {"data", nullptr}};
  auto once = call("http.fetch", {{"clientConfig", config}, {"send", true}, {"wholeBody", true}});
  ASSERT_TRUE(once.ok()) << once.error().message;
  EXPECT_EQ(once.value()["status"], 200);
  const auto& all = once.value()["body"].get_binary();
  EXPECT_EQ(std::string(all.begin(), all.end()), "all of it");
  // Without wholeBody even a small body that is all in is left for http.read_body.
  auto streamed = call("http.fetch", {{"clientConfig", config}, {"send", true}});
  ASSERT_TRUE(streamed.ok());
  EXPECT_FALSE(streamed.value().contains("body"));
  EXPECT_EQ(read_all(streamed.value()["rid"]), "all of it");
}

TEST_F(HttpServiceTest, LargeBodyWaitsForTheReaderAndArrivesWhole) {
  // 24 MiB and 3 bytes, so the size is no multiple of a round block and the last piece has an odd
  // length.
  std::string big(24 * 1024 * 1024 + 3, '\0');
  // The pattern repeats every 253 bytes, which does not line up with power-of-two blocks. A lost,
  // doubled or swapped block therefore changes the content and is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 253);
  std::atomic<bool> all_written{false};
  ScriptServer server([&](const Received&, int fd) {
    // write_all blocks once the socket buffers are full, so the flag turns true only after the
    // whole response has been accepted by the sockets.
    all_written = write_all(fd, response(200, "OK", big));
  });
  allow_ports({server.port});
  Json res = open(server.url("/big"));
  ASSERT_FALSE(res.is_null());
  // Nobody reads: the service must not take in the whole body meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(all_written);
  auto pieces = read_pieces(res["rid"]);
  EXPECT_GT(pieces.size(), 2u);
  std::string all;
  for (auto& p : pieces) all += p;
  // Compared inside EXPECT_TRUE so that a failure does not print 24 MiB twice.
  EXPECT_TRUE(all == big);
}

// The update download reports every piece to the page while the transfer
// runs on: the pieces that come in and the end of the transfer, both while
// the report is out, must still land in the body, and the reported lengths
// must add up to it.
TEST_F(HttpServiceTest, HostGetTakesTheWholeBodyWhileItsPieceReportIsSlow) {
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ScriptServer server([&](const Received&, int fd) { write_all(fd, response(200, "OK", big)); });
  // No port is allowed, yet get below reaches the server: the host's own downloads do not go by
  // the page's allow list. The call is still needed to create service_.
  allow_ports({});
  // The fast round is the plain case; the slow one holds each report for 20 ms so that data and
  // the end of the transfer come in meanwhile.
  for (bool slow : {false, true}) {
    std::optional<std::uint64_t> announced;
    std::size_t reported = 0;
    HostGetHooks hooks;
    hooks.headers = {{"Accept", "application/octet-stream"}};
    hooks.on_start = [&](std::optional<std::uint64_t> length) { announced = length; };
    hooks.on_piece = [&](std::size_t length) {
      // A plain counter captured by reference; it is compared only after get has returned.
      reported += length;
      if (slow) std::this_thread::sleep_for(20ms);
    };
    // The limits are 64 MiB and 60 s, both well above what 9 MiB over loopback needs even with
    // slow reports.
    auto got = service_->get(server.url("/archive"), {64u << 20, 60s}, hooks);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().status, 200);
    // A body that breaks off is reported in body_error next to the status, so ok() alone does not
    // prove a whole body.
    EXPECT_FALSE(got.value().body_error) << *got.value().body_error;
    // An empty optional never equals a number, so this also fails when on_start was not called or
    // got no length.
    EXPECT_EQ(announced, big.size()) << "slow " << slow;
    EXPECT_EQ(got.value().body.size(), big.size()) << "slow " << slow;
    EXPECT_TRUE(std::string(got.value().body.begin(), got.value().body.end()) == big) << "slow " << slow;
    EXPECT_EQ(reported, big.size()) << "slow " << slow;
    EXPECT_EQ(server.received().back().headers["accept"], "application/octet-stream");
  }
}

TEST_F(HttpServiceTest, RedirectsAreFollowedAndCheckedAtEveryHop) {
  // Stands for a host that is not allowed: its port is left out of allow_ports, and its connection
  // count shows whether a redirect reached it.
  ScriptServer outside([](const Received&, int fd) { write_all(fd, response(200, "OK", "outside")); });
  std::string outside_url = outside.url("/x");
  ScriptServer server([&](const Received& r, int fd) {
    if (r.target == "/a") write_all(fd, response(302, "Found", "", "Location: /b\r\n"));
    else if (r.target == "/b") write_all(fd, response(307, "Temporary Redirect", "", "Location: /c?q=1\r\n"));
    else if (r.target == "/post") write_all(fd, response(303, "See Other", "", "Location: /c\r\n"));
    else if (r.target == "/out") write_all(fd, response(302, "Found", "", "Location: " + outside_url + "\r\n"));
    else if (r.target == "/loop") write_all(fd, response(302, "Found", "", "Location: /loop\r\n"));
    else write_all(fd, response(200, "OK", r.method + " " + r.target + " " + r.body));
  });
  allow_ports({server.port});

  // Two hops: /a answers 302 to /b, which answers 307 to /c?q=1. The url in the answer is the last
  // one, not the one asked for.
  Json res = open(server.url("/a"), "GET", headers({{"Authorization", "Bearer t"}}));
  ASSERT_FALSE(res.is_null());
  EXPECT_EQ(res["status"], 200);
  EXPECT_EQ(res["url"], server.url("/c?q=1"));
  EXPECT_EQ(read_all(res["rid"]), "GET /c?q=1 ");
  EXPECT_EQ(server.received().back().headers["authorization"], "Bearer t");  // same origin keeps it

  Json post = open(server.url("/post"), "POST", headers({{"Content-Type", "text/plain"}}), Json::binary({'x'}));
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(read_all(post["rid"]), "GET /c ");  // 303 turns into a GET without body
  // With the body dropped, the header that described it has to go too.
  EXPECT_EQ(server.received().back().headers.count("content-type"), 0u);

  // fetch accepts /out because its own address is allowed. The target is known only once the
  // server has answered, so the refusal comes from send.
  auto rid = fetch(server.url("/out"));
  ASSERT_TRUE(rid.ok());
  auto refused = call("http.send", {{"rid", rid.value()}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "url not allowed on the configured scope: " + outside_url);
  EXPECT_EQ(outside.connections, 0);

  rid = fetch(server.url("/loop"), "GET", Json::array(), nullptr, {{"maxRedirections", 3}});
  ASSERT_TRUE(rid.ok());
  EXPECT_FALSE(call("http.send", {{"rid", rid.value()}}).ok());
  // Only /loop requests are counted, as the server's record also holds those of the earlier steps.
  int loops = 0;
  for (auto& r : server.received()) loops += r.target == "/loop";
  EXPECT_EQ(loops, 4);  // the first request and three followed redirects

  // With no redirects allowed the redirect itself is the answer.
  Json manual = open(server.url("/a"), "GET", Json::array(), nullptr, {{"maxRedirections", 0}});
  ASSERT_FALSE(manual.is_null());
  EXPECT_EQ(manual["status"], 302);
  EXPECT_EQ(header(manual, "Location"), "/b");
  EXPECT_EQ(manual["url"], server.url("/a"));
  EXPECT_EQ(read_all(manual["rid"]), "");
}

TEST_F(HttpServiceTest, CancelBeforeAndWhileWaitingForTheResponse) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptServer server([&](const Received&, int fd) {
    // The time limit lets the handler end even if the test stops early and never releases it.
    released.wait_for(5s);
    write_all(fd, response(200, "OK", "late"));
  });
  allow_ports({server.port});

  // A cancel before the send leaves the rid known, so the send reports the cancellation instead of
  // an unknown id.
  auto rid = fetch(server.url("/slow"));
  ASSERT_TRUE(rid.ok());
  ASSERT_TRUE(call("http.cancel", {{"rid", rid.value()}}).ok());
  auto sent = call("http.send", {{"rid", rid.value()}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "Request cancelled");

  rid = fetch(server.url("/slow"));
  ASSERT_TRUE(rid.ok());
  // Sent from another thread because send blocks until the head arrives. The wait for a first
  // connection below makes sure that the cancel hits a request already under way; it relies on the
  // cancelled request above having opened none.
  auto pending = std::async(std::launch::async, [&] { return call("http.send", {{"rid", rid.value()}}); });
  while (server.connections < 1) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(call("http.cancel", {{"rid", rid.value()}}).ok());
  // 2 s is less than the 5 s the handler may hold its answer, so a send that waited for the server
  // would fail here.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);  // without waiting for the server
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Request cancelled");
  release.set_value();
}

TEST_F(HttpServiceTest, CancelBodyStopsTheTransferAndReleasesTheResponse) {
  std::promise<bool> peer_closed;
  ScriptServer server([&](const Received&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    std::string block(64 * 1024, 'x');
    bool closed = false;
    // 1500 blocks of 64 KiB are 98,304,000 bytes, less than the announced 100,000,000, so the body
    // can never complete. The loop ends early only when a write fails because the client has
    // closed the connection.
    for (int i = 0; i < 1500 && !closed; ++i) closed = !write_all(fd, block);
    peer_closed.set_value(closed);
  });
  allow_ports({server.port});
  Json res = open(server.url("/endless"));
  ASSERT_FALSE(res.is_null());
  // One successful read first shows that the body is flowing when it is cancelled.
  ASSERT_TRUE(call("http.read_body", {{"rid", res["rid"]}}).ok());
  ASSERT_TRUE(call("http.cancel_body", {{"rid", res["rid"]}}).ok());
  auto closed = peer_closed.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());  // the connection went away long before 100 MB
  EXPECT_FALSE(call("http.read_body", {{"rid", res["rid"]}}).ok());
}

TEST_F(HttpServiceTest, BodyCutShortFailsTheRead) {
  ScriptServer server([](const Received&, int fd) {
    // Ten of the announced 100 bytes, after which the handler returns and the connection closes.
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  allow_ports({server.port});
  Json res = open(server.url("/short"));
  ASSERT_FALSE(res.is_null());
  bool failed = false;
  // The bytes that did arrive may be handed out before the error, so success is allowed at first,
  // but each such piece must carry the flag 0. Ten tries are ample for ten bytes.
  for (int i = 0; i < 10 && !failed; ++i) {
    auto chunk = call("http.read_body", {{"rid", res["rid"]}});
    failed = !chunk.ok();
    if (chunk) ASSERT_EQ(chunk.value().get_binary().back(), 0) << "a cut body must not read as complete";
  }
  EXPECT_TRUE(failed);
}

// Silence of the server ends a transfer at the stall limit, before or after
// the head; a slow trickle or a reader that lets the buffer fill does not.
TEST_F(HttpServiceTest, ASilentServerFailsTheTransferAtTheStallLimit) {
  std::string big(6 * 1024 * 1024, 'b');
  ScriptServer server([&](const Received& r, int fd) {
    if (r.target == "/head-then-nothing") {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
    } else if (r.target == "/trickle") {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
      // Eight letters at 350 ms each take 2.8 s, longer than the 1 s limit in total, but each gap
      // stays below it. This tells a limit on silence from a limit on the whole transfer.
      for (char c : std::string("trickled")) {
        std::this_thread::sleep_for(350ms);
        if (!write_all(fd, std::string(1, c))) return;
      }
      return;
    } else if (r.target == "/big") {
      write_all(fd, response(200, "OK", big));
      return;
    }
    hold_until_client_leaves(fd);  // "/nothing": not even a head
  });
  // A limit of 1 s in place of the default keeps the test short.
  allow_ports({server.port}, TransferLimits{1s});

  auto rid = fetch(server.url("/nothing"));
  ASSERT_TRUE(rid.ok());
  auto sent = call("http.send", {{"rid", rid.value()}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "nothing received for 1 s from " + server.url("/nothing"));

  Json res = open(server.url("/head-then-nothing"));
  // The head arrives in time, so send succeeds and the stall shows up only while reading the body.
  ASSERT_FALSE(res.is_null());
  EXPECT_EQ(res["status"], 200);
  auto first = call("http.read_body", {{"rid", res["rid"]}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(first.value().get_binary().begin(), first.value().get_binary().end()),
            std::string("part") + '\0');
  // The piece already received was delivered first; the error comes with the read that finds
  // nothing more.
  auto stalled = call("http.read_body", {{"rid", res["rid"]}});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().message, "nothing received for 1 s from " + server.url("/head-then-nothing"));

  // Three seconds in all, never a second of silence.
  Json slow = open(server.url("/trickle"));
  ASSERT_FALSE(slow.is_null());
  EXPECT_EQ(read_all(slow["rid"]), "trickled");

  // The reader lets the buffer fill and looks away for longer than the limit.
  Json idle = open(server.url("/big"));
  ASSERT_FALSE(idle.is_null());
  // While the buffer is full the service itself takes in nothing, and these 2.5 s must not be
  // counted as silence of the server.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(read_all(idle["rid"]) == big);
}

// The application's end cancels every transfer, whatever it waits for, and
// later calls are refused.
TEST_F(HttpServiceTest, ShutdownCancelsTransfersThatWaitOnASilentServer) {
  std::atomic<int> clients_gone{0};
  ScriptServer server([&](const Received& r, int fd) {
    if (r.target == "/head-then-nothing") write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // Adds one only when the client really closed; a guard that ran out adds nothing.
    clients_gone += hold_until_client_leaves(fd);
  });
  allow_ports({server.port});  // the real 30 s limit: only the shutdown can end these

  // Three states are set up for the shutdown to meet: a read waiting for body bytes, a send
  // waiting for its head, and a request that was fetched but never sent. The last opens no
  // connection, so the wait below is for two.
  Json res = open(server.url("/head-then-nothing"));
  ASSERT_FALSE(res.is_null());
  auto reading = std::async(std::launch::async, [&] { return call("http.read_body", {{"rid", res["rid"]}}); });
  auto rid = fetch(server.url("/nothing"));
  ASSERT_TRUE(rid.ok());
  auto sending = std::async(std::launch::async, [&] { return call("http.send", {{"rid", rid.value()}}); });
  auto unsent = fetch(server.url("/never-sent"));
  ASSERT_TRUE(unsent.ok());
  while (server.connections < 2) std::this_thread::sleep_for(5ms);

  // A hang here is the fault; the guard only turns it into a failure.
  auto stopping = std::async(std::launch::async, [&] { service_->shutdown(); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  // Both blocked calls must return the same message as a cancel by rid, so callers need no
  // separate case for shutdown.
  for (auto* pending : {&reading, &sending}) {
    ASSERT_EQ(pending->wait_for(20s), std::future_status::ready);
    auto r = pending->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Request cancelled");
  }
  // The transfers are over, not just abandoned: their connections are closed.
  for (int i = 0; i < 200 && clients_gone < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clients_gone, 2);

  // A rid handed out before the shutdown gets the cancellation, and so does a new fetch: after the
  // end nothing can start a transfer.
  auto later = call("http.send", {{"rid", unsent.value()}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "Request cancelled");
  auto again = fetch(server.url("/after"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Request cancelled");
  service_->shutdown();  // a second time is harmless
}

TEST_F(HttpServiceTest, RangeRequestAgainstTheMediaServer) {
  // The process id in the name keeps test runs at the same time apart.
  fs::path root = fs::temp_directory_path() / ("harmonela-http-range-" + std::to_string(::getpid()));
  fs::create_directories(root / "local");
  std::string content(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the media server reads it.
  std::ofstream(root / "local" / "song.m4a", std::ios::binary) << content;
  AppDirs dirs;
  dirs.data = root / "data";
  dirs.local_data = root / "local";
  MediaServer media(dirs);
  ASSERT_TRUE(media.start().ok());
  // The port is known only once the server has started, so the allow list is set up after it.
  allow_ports({media.port()});

  // An open range from 2 MiB on. The file has 3,145,728 bytes, so the last index is 3,145,727 and
  // the answer holds the final 1,048,576 bytes.
  Json res = open(media.url_for(root / "local" / "song.m4a"), "GET", headers({{"Range", "bytes=2097152-"}}));
  ASSERT_FALSE(res.is_null());
  EXPECT_EQ(res["status"], 206);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 2097152-3145727/3145728");
  EXPECT_TRUE(read_all(res["rid"]) == content.substr(2097152));
  fs::remove_all(root);
}

TEST_F(HttpServiceTest, BadArgumentsAndUnknownIdsAreErrors) {
  // The port is allowed so that the errors below come from the arguments and not from the allow
  // list.
  allow_ports({1});
  EXPECT_FALSE(call("http.fetch", Json::object()).ok());
  // A space may not occur in a method name; it would break up the request line.
  EXPECT_FALSE(call("http.fetch", {{"clientConfig", {{"method", "G ET"}, {"url", "http://127.0.0.1:1/"}}}}).ok());
  // A header entry has to be a [name, value] pair, not a bare string.
  EXPECT_FALSE(fetch("http://127.0.0.1:1/", "GET", Json::array({"x"})).ok());
  // A body is given as bytes: a text value is refused, while an array of byte numbers, as in the
  // next line, is accepted.
  EXPECT_FALSE(fetch("http://127.0.0.1:1/", "POST", Json::array(), "text").ok());
  EXPECT_TRUE(fetch("http://127.0.0.1:1/", "POST", Json::array(), Json::array({1, 2, 255})).ok());
  EXPECT_FALSE(call("http.send", {{"rid", 999}}).ok());
  EXPECT_FALSE(call("http.read_body", {{"rid", 999}}).ok());
  // The rid must be a number; the string "1" is not converted.
  EXPECT_FALSE(call("http.send", {{"rid", "1"}}).ok());
  // Connection refused surfaces as an error of send.
  auto rid = fetch("http://127.0.0.1:1/");
  // fetch succeeds although nothing listens on the port, since it does not connect; the failure
  // belongs to send.
  ASSERT_TRUE(rid.ok());
  EXPECT_FALSE(call("http.send", {{"rid", rid.value()}}).ok());
}

}  // namespace
}  // namespace harmonela
