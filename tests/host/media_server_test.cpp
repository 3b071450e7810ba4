// The loopback media server, spoken to over raw sockets so that malformed
// requests can be sent as they are.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "services/media/media_server.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;

// One parsed response. A repeated header keeps its last value, because `headers` maps one name to
// one string. Looking a name up with [] inserts an empty entry when it is absent, so tests for
// absence use find or count.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Returns a descriptor that the caller must close, or -1 when nothing accepts on that loopback
// port. The last test relies on the -1 to see that a stopped server refuses connections.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Ten seconds for a blocked recv. A server that stays silent then makes recv return -1, so a
  // test fails instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take part of the data, so the loop goes on from the first unsent byte. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE would end the
// whole test process.
void send_raw(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early on a bad request
    off += static_cast<std::size_t>(n);
  }
}

// Reads one response from a connection; `head_only` for answers to HEAD.
std::optional<Reply> read_reply(int fd, std::string& buf, bool head_only = false) {
  // Appends whatever one recv brings, which may be part of a reply or several replies. False
  // covers an orderly close, an error and the receive timeout alike, and read_reply turns it into
  // nullopt.
  auto fill = [&] {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // The buffer is searched before any recv, so a reply left over from an earlier call on the same
  // connection is found without waiting for more bytes.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Reply r;
  // The head is cut before the blank line, so its last header has no line end of its own; in the
  // loop below `next` is then npos and the walk stops.
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::size_t eol = head.find("\r\n");
  // "HTTP/1.1 " takes nine characters, so the three digits start at index 9: "HTTP/1.1 206 ..."
  // gives 206.
  r.status = std::stoi(head.substr(9, 3));
  while (eol != std::string::npos) {
    std::size_t next = head.find("\r\n", eol + 2);
    // `eol` points at the line end before this header. The line starts two characters later and
    // runs up to `next`, or to the end of the head for the last header.
    std::string line = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the single blank that the server writes after it; "Content-Length: 1000"
    // is stored as "1000".
    r.headers[name] = line.substr(colon + 2);
    eol = next;
  }
  // An answer to HEAD states a length but sends no body, so waiting for one would run into the
  // timeout. For other methods a missing Content-Length makes stoull throw on an empty string, so
  // the 204 preflight answers need the header too.
  std::size_t length = head_only ? 0 : std::stoull(r.headers["content-length"]);
  while (buf.size() < length)
    if (!fill()) return std::nullopt;
  r.body = buf.substr(0, length);
  // Removes just this body and leaves any bytes of a following pipelined reply in `buf` for the
  // next call.
  buf.erase(0, length);
  return r;
}

// Gives each test its own directory tree and a running server. `data` and `local` are the
// directories handed to the server; `outside` lies next to them, for paths that must be refused.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. Removing the tree first clears what
    // an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("harmonela-media-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dirs_.data = root_ / "data";
    dirs_.local_data = root_ / "local";
    fs::create_directories(dirs_.data);
    fs::create_directories(dirs_.local_data / "audio");
    fs::create_directories(root_ / "outside");
    // 1000 bytes whose value tells their offset, so a wrong slice shows.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + (i * 7) % 26);
    // Accents, blanks and parentheses in the name send the tests that use this song through
    // percent encoding and decoding as well.
    song_ = dirs_.local_data / "audio" / "Canção nº 1 (ao vivo).m4a";
    write(song_, content_);
    server_ = std::make_unique<MediaServer>(dirs_);
    ASSERT_TRUE(server_->start().ok());
  }
  void TearDown() override {
    // The server goes first, so it is no longer running when its files are removed.
    server_.reset();
    fs::remove_all(root_);
  }

  static void write(const fs::path& p, const std::string& data) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a request can ask for it.
    std::ofstream(p, std::ios::binary) << data;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string target(const fs::path& p) const {
    std::string url = server_->url_for(p);
    return url.substr(url.find('/', 7));
  }

  // Sends the bytes unchanged on a connection of its own. nullopt means that the connection failed
  // or ended, or timed out, before a whole reply came.
  std::optional<Reply> request(const std::string& raw, bool head_only = false) {
    int fd = connect_to(server_->port());
    if (fd < 0) return std::nullopt;
    send_raw(fd, raw);
    std::string buf;
    auto r = read_reply(fd, buf, head_only);
    ::close(fd);
    return r;
  }
  // `extra` holds whole header lines, each with its own line end, because the blank line that
  // closes the head is added right after it.
  std::optional<Reply> get(const std::string& path_target, const std::string& extra = "",
                           const std::string& method = "GET") {
    return request(method + " " + path_target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n",
                   method == "HEAD");
  }

  fs::path root_;
  AppDirs dirs_;
  // The bytes at offsets 0, 1 and 2 are a, h and o. Since 7 and 26 share no factor, the pattern
  // repeats only after 26 bytes, so a slice shifted by one is a different text.
  std::string content_;
  fs::path song_;
  std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, BaseUrlIsLoopbackWithLongTokenAndFileUrlsEncodePath) {
  std::string base = server_->base_url();
  ASSERT_EQ(base.rfind("http://127.0.0.1:" + std::to_string(server_->port()) + "/", 0), 0u);
  // What follows the slash after the port is the token with a closing slash, which pop_back
  // removes.
  std::string token = base.substr(base.find('/', 7) + 1);
  token.pop_back();
  EXPECT_GE(token.size(), 32u);  // 128 bits in hex
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two servers run at once over the same directories. The comparison starts at the slash after
  // the port, because the ports differ anyway and would hide equal tokens.
  MediaServer other(dirs_);
  ASSERT_TRUE(other.start().ok());
  EXPECT_NE(other.base_url().substr(other.base_url().find('/', 7)), base.substr(base.find('/', 7)));

  // Slashes stay as they are, while other reserved characters and non-ASCII bytes are encoded byte
  // by byte: ç is C3 A7 in UTF-8 and becomes %C3%A7.
  EXPECT_EQ(percent_encode_path("home/a b/Canção #1?.m4a"), "home/a%20b/Can%C3%A7%C3%A3o%20%231%3F.m4a");
  // The base already ends with a slash, so the leading slash of the absolute path is dropped
  // instead of doubled.
  EXPECT_EQ(server_->url_for("/x/y~z_1-2.mp3"), base + "x/y~z_1-2.mp3");
}

TEST_F(MediaServerTest, WholeFileWithTypeAndAcceptRanges) {
  auto r = get(target(song_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, content_);
  EXPECT_EQ(r->headers["content-type"], "audio/mp4");
  EXPECT_EQ(r->headers["accept-ranges"], "bytes");

  auto head = get(target(song_), "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "1000");
  EXPECT_TRUE(head->body.empty());
}

// The extension is matched without regard to case. A file with an unknown extension, or with none,
// is still served, with the generic binary type.
TEST_F(MediaServerTest, ContentTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.M4A", "audio/mp4"}, {"a.mp4", "audio/mp4"}, {"a.webm", "audio/webm"},
      {"a.opus", "audio/ogg"}, {"a.mp3", "audio/mpeg"}, {"a.part", "application/octet-stream"},
      {"noext", "application/octet-stream"}};
  for (auto [name, type] : cases) {
    write(dirs_.data / name, "x");
    auto r = get(target(dirs_.data / name));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->headers["content-type"], type) << name;
  }
}

// Both ends of a range are inclusive, so 400-599 means 200 bytes and a suffix of 100 starts at
// 1000 - 100 = 900. The unit is accepted in any case and with blanks around the equals sign.
TEST_F(MediaServerTest, SingleRanges) {
  struct Case {
    const char* range;
    // The range that the server should report and send, after an end past the file has been cut to
    // 999.
    std::size_t first, last;
  } cases[] = {
      {"bytes=0-99", 0, 99},         // first
      {"bytes=400-599", 400, 599},   // middle
      {"bytes=-100", 900, 999},      // suffix
      {"bytes=950-", 950, 999},      // open-ended
      {"bytes=990-5000", 990, 999},  // last beyond the end is cut
      {"bytes=-5000", 0, 999},       // suffix longer than the file
      {"BYTES = 5-5", 5, 5},
  };
  for (const auto& c : cases) {
    auto r = get(target(song_), std::string("Range: ") + c.range + "\r\n");
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, 206) << c.range;
    EXPECT_EQ(r->headers["content-range"],
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000")
        << c.range;
    EXPECT_EQ(r->body, content_.substr(c.first, c.last - c.first + 1)) << c.range;
  }
}

TEST_F(MediaServerTest, UnsatisfiableAndIgnoredRanges) {
  // None of these selects a byte of a file whose offsets run from 0 to 999: they start past the
  // end or, like -0, ask for zero bytes. A list is unsatisfiable when this holds for all its
  // members.
  for (const char* range : {"bytes=1000-", "bytes=5000-6000", "bytes=-0", "bytes=2000-,3000-"}) {
    auto r = get(target(song_), std::string("Range: ") + range + "\r\n");
    ASSERT_TRUE(r) << range;
    EXPECT_EQ(r->status, 416) << range;
    EXPECT_EQ(r->headers["content-range"], "bytes */1000") << range;
  }
  // Invalid syntax or another unit: the header is ignored and the whole file sent.
  for (const char* range : {"bytes=5-1", "items=0-5", "bytes=a-b", "bytes=", "bytes=1-2-3"}) {
    auto r = get(target(song_), std::string("Range: ") + range + "\r\n");
    ASSERT_TRUE(r) << range;
    EXPECT_EQ(r->status, 200) << range;
    EXPECT_EQ(r->body.size(), 1000u) << range;
  }
  // An empty file has no satisfiable range.
  write(dirs_.data / "empty.mp3", "");
  // With a size of 0 even offset 0 is past the end, so an open range that suits any other file
  // gets 416 here.
  auto r = get(target(dirs_.data / "empty.mp3"), "Range: bytes=0-\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 416);
  EXPECT_EQ(r->headers["content-range"], "bytes */0");
}

TEST_F(MediaServerTest, SeveralRangesAnswerMultipartThatParsesBack) {
  // Blanks after the commas are uneven on purpose of the check: with and without them the ranges
  // must be read alike. The suffix -5 resolves to 995-999, and 5000-6000 selects nothing.
  auto r = get(target(song_), "Range: bytes=0-9, 500-509,-5, 5000-6000\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 206);
  const std::string type = r->headers["content-type"];
  const std::string marker = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(marker, 0), 0u);
  const std::string boundary = type.substr(marker.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(r->body.size(), std::stoull(r->headers["content-length"]));

  // Parse the parts back: each delimiter, part headers, blank line, data.
  struct Part {
    std::string range, data;
  };
  std::vector<Part> parts;
  std::string body = r->body;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  ASSERT_EQ(body.compare(0, delim.size(), delim), 0);
  // At the top of each turn `pos` stands on the first dash of a delimiter. After it come either
  // "--" and a line end, which close the body, or a line end that opens a part.
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0) break;
    ASSERT_EQ(body.compare(pos, 2, "\r\n"), 0);
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::string head = body.substr(pos + 2, head_end - pos - 2);
    EXPECT_NE(head.find("Content-Type: audio/mp4"), std::string::npos);
    auto cr = head.find("Content-Range: ");
    ASSERT_NE(cr, std::string::npos);
    // 15 is the length of "Content-Range: ", so the value runs from there to the end of its line.
    std::string range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    // The line end before a delimiter belongs to the delimiter, not to the data. The data
    // therefore stops at `next`, and `pos` moves two characters on to the dashes.
    std::size_t next = body.find("\r\n" + delim, head_end + 4);
    ASSERT_NE(next, std::string::npos);
    parts.push_back({range, body.substr(head_end + 4, next - head_end - 4)});
    pos = next + 2;
  }
  // Nothing may follow the four characters of the closing mark.
  EXPECT_EQ(pos + 4, body.size());
  ASSERT_EQ(parts.size(), 3u);  // the unsatisfiable one is left out
  EXPECT_EQ(parts[0].range, "bytes 0-9/1000");
  EXPECT_EQ(parts[0].data, content_.substr(0, 10));
  EXPECT_EQ(parts[1].range, "bytes 500-509/1000");
  EXPECT_EQ(parts[1].data, content_.substr(500, 10));
  EXPECT_EQ(parts[2].range, "bytes 995-999/1000");
  EXPECT_EQ(parts[2].data, content_.substr(995, 5));
}

TEST_F(MediaServerTest, LargeFileStreamsWholeAndFromFarOffset) {
  // 3 MiB plus 17 bytes, so the size is no multiple of a round buffer size and the last block is a
  // short one. The fixed seed below gives the same bytes in each run.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  fs::path p = dirs_.data / "big.webm";
  write(p, big);
  auto whole = get(target(p));
  ASSERT_TRUE(whole);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
  // data.
  EXPECT_TRUE(whole->body == big);
  auto tail = get(target(p), "Range: bytes=2097152-\r\n");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == big.substr(2097152));
}

// The expected codes tell three cases apart: 403 for a path that leads outside the allowed
// directories, 404 for one inside that is no regular file, and 400 for a target that cannot be
// decoded to a usable path.
TEST_F(MediaServerTest, RefusedAndMissingPaths) {
  write(root_ / "outside" / "secret.m4a", "secret");
  write(root_ / "datax.m4a", "sibling");  // a sibling whose name starts like an allowed root
  // One link to a file and one to a directory. Both lie inside the allowed directories, so the
  // check has to judge where a path leads and not how it is spelled.
  fs::create_symlink(root_ / "outside" / "secret.m4a", dirs_.data / "link-out.m4a");
  fs::create_symlink(root_ / "outside", dirs_.local_data / "dir-out");
  // Keeps "/token/", up to and including the second slash, so that cases can add hand-written
  // encodings which url_for would not produce.
  const std::string base = target(dirs_.data).substr(0, target(dirs_.data).find('/', 1) + 1);
  // Decoding must happen exactly once. "%2e%2e" in a target decodes to ".." and leaves the
  // directory, giving 403; the same text passed through the encoder decodes back to a literal name
  // that does not exist, giving 404.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {target(root_ / "outside" / "secret.m4a"), 403},
      {target(dirs_.data / ".." / "outside" / "secret.m4a"), 403},
      {base + percent_encode_path((dirs_.data / "%2e%2e").string().substr(1)) + "/outside/secret.m4a", 404},
      {base + (dirs_.data.string().substr(1)) + "/%2e%2e/outside/secret.m4a", 403},
      {target(root_ / "datax.m4a"), 403},
      {target(dirs_.data / "link-out.m4a"), 403},
      {target(dirs_.local_data / "dir-out" / "secret.m4a"), 403},
      {target("/etc/passwd"), 403},
      {target(dirs_.data / "missing.m4a"), 404},
      {target(dirs_.local_data / "audio"), 404},  // a directory is not a file
      {base + "%zz", 400},
      {base + "tmp%00x", 400},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    // The outside file holds the word "secret" and so do some targets, so this catches leaked
    // content as well as an error page that repeats the path.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << c.target;
  }
}

TEST_F(MediaServerTest, WrongTokenHostOrMethodIsRefused) {
  std::string good = target(song_);
  // `rest` keeps its leading slash and can serve as a target without a token; its first path
  // segment then stands where the token belongs.
  std::string rest = good.substr(good.find('/', 1));
  std::string token = good.substr(1, good.find('/', 1) - 1);
  std::string flipped = token;
  // Changes one character to another hex digit, so the length and alphabet still fit and only the
  // comparison can reject the token.
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(server_->port());
  // A Host must be present once and carry both a loopback name and the server's port. The name may
  // be in any case, which is why LOCALHOST with the right port gets 200.
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /" + flipped + rest + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET " + rest + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET /" + token + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET " + good + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n", 400},
      {"GET " + good + " HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", 200},
      {"POST " + good + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE " + good + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 405},
      {"GET " + good + " HTTP/2.0\r\nHost: " + host() + "\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    auto r = request(c.raw);
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->status, c.status) << c.raw;
    if (c.status != 200) EXPECT_EQ(r->body.find(content_.substr(0, 20)), std::string::npos);
  }
}

// The page plays through a Web Audio stage, which hears the element only
// when its answers allow the page's origin; no other origin is allowed, and
// the token and Host checks hold for cross-origin requests too.
TEST_F(MediaServerTest, OnlyThePageOriginMayReadAcrossOrigins) {
  // Replaces the server from SetUp with one that knows a page origin. The target has to be taken
  // after start, since the new server has its own port and token.
  server_ = std::make_unique<MediaServer>(dirs_, "harmonela://localhost");
  ASSERT_TRUE(server_->start().ok());
  const std::string good = target(song_);
  std::string wrong_token = good;
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  const std::string page = "Origin: harmonela://localhost\r\n";
  struct Case {
    const char* name;
    std::string method, path, extra;
    int status;
    // A foreign, null or doubled origin still gets its 200, but without this header, and it is the
    // browser that then withholds the answer from the page. A preflight from such an origin gets
    // 405, and a wrong token gets 404 even for the page.
    const char* allowed;  // Access-Control-Allow-Origin, or nullptr for none
  } cases[] = {
      {"page, whole file", "GET", good, page, 200, "harmonela://localhost"},
      {"page, range", "GET", good, page + "Range: bytes=10-19\r\n", 206, "harmonela://localhost"},
      {"page, HEAD", "HEAD", good, page, 200, "harmonela://localhost"},
      {"page, unsatisfiable range", "GET", good, page + "Range: bytes=5000-\r\n", 416, "harmonela://localhost"},
      {"no origin", "GET", good, "", 200, nullptr},
      {"another page", "GET", good, "Origin: http://evil.example\r\n", 200, nullptr},
      {"look-alike", "GET", good, "Origin: harmonela://localhost.evil\r\n", 200, nullptr},
      {"null origin", "GET", good, "Origin: null\r\n", 200, nullptr},
      {"origin twice", "GET", good, page + page, 200, nullptr},
      {"page, wrong token", "GET", wrong_token, page, 404, nullptr},
      {"preflight of the page", "OPTIONS", good, page + "Access-Control-Request-Method: GET\r\n"
                                                        "Access-Control-Request-Headers: range\r\n", 204,
       "harmonela://localhost"},
      {"preflight of another page", "OPTIONS", good, "Origin: http://evil.example\r\n", 405, nullptr},
      {"preflight without origin", "OPTIONS", good, "", 405, nullptr},
      {"preflight, wrong token", "OPTIONS", wrong_token, page, 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.path, c.extra, c.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // find leaves the map alone, whereas [] would create the very entry whose absence is tested.
    auto allowed = r->headers.find("access-control-allow-origin");
    if (c.allowed) {
      ASSERT_NE(allowed, r->headers.end());
      EXPECT_EQ(allowed->second, c.allowed);
      // Tells caches that the answer depends on the Origin header, so one stored for the page is
      // not reused for another origin.
      EXPECT_EQ(r->headers["vary"], "Origin");
    } else {
      EXPECT_EQ(allowed, r->headers.end());
    }
    if (c.status == 206) EXPECT_EQ(r->body, content_.substr(10, 10));
  }
  // This preflight names no wanted method or header, and the answer must still list what is
  // allowed.
  auto preflight = get(good, page, "OPTIONS");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->headers["access-control-allow-headers"], "range");
  EXPECT_EQ(preflight->headers["access-control-allow-methods"], "GET, HEAD");

  // The Host check turns away a rebound name whatever origin it claims.
  auto rebound = request("GET " + good + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(server_->port()) +
                         "\r\n" + page + "\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 400);
  EXPECT_EQ(rebound->headers.count("access-control-allow-origin"), 0u);
}

TEST_F(MediaServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  std::string t = target(song_);
  // Two pipelined requests, then a third after the answers.
  send_raw(fd, "GET " + t + " HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=0-1\r\n\r\n" + "HEAD " + t +
                   " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  // One recv may bring both answers, so the same buffer has to be handed to each read on this
  // connection.
  std::string buf;
  auto a = read_reply(fd, buf);
  auto b = read_reply(fd, buf, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, content_.substr(0, 2));
  EXPECT_EQ(b->status, 200);
  send_raw(fd, "GET " + t + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  auto c = read_reply(fd, buf);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, content_);
  char byte;
  // recv returns 0 for an orderly close. A connection kept open would run into the timeout and
  // give -1, which fails here.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed as asked
  ::close(fd);
}

// Whatever arrives, the server answers with an error or closes the
// connection, and goes on serving well-formed requests.
TEST_F(MediaServerTest, MalformedRequestsNeverStopTheServer) {
  const std::string t = target(song_);
  const std::string h = "Host: " + host() + "\r\n";
  std::vector<std::string> inputs = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET " + t + "\r\n\r\n",
      "GET  " + t + "  HTTP/1.1\r\n" + h + "\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "Bad Header\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + " folded: x\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello",
      "GET " + t + " HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "Range: bytes=99999999999999999999999999999-\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "Range: bytes=-99999999999999999999999999999\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "Range: bytes=18446744073709551615-18446744073709551615\r\n\r\n",
      "GET " + t + " HTTP/1.1\r\n" + h + "X: " + std::string(20000, 'a') + "\r\n\r\n",
      std::string(40000, 'G'),
  };
  std::string many = "bytes=";
  // The list is cut at 15000 characters below, which may fall inside a range, so both its length
  // and its ragged end are tried.
  for (int i = 0; i < 5000; ++i) many += std::to_string(i % 1000) + "-" + std::to_string(i % 1000) + ",";
  inputs.push_back("GET " + t + " HTTP/1.1\r\n" + h + "Range: " + many.substr(0, 15000) + "\r\n\r\n");
  // Random bytes, and truncations of a valid head.
  std::mt19937 rng(12345);
  // Every third string gets a blank line and so reaches the parser as a complete head; the others
  // mostly end before a head is complete. The fixed seed makes a failure repeatable.
  for (int i = 0; i < 150; ++i) {
    std::string junk(rng() % 600, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    if (i % 3 == 0) junk += "\r\n\r\n";
    inputs.push_back(junk);
  }
  const std::string valid = "GET " + t + " HTTP/1.1\r\n" + h + "Range: bytes=0-3\r\n\r\n";
  // Cuts after 1, 8, 15 and so on characters; the whole head is left out because `cut` stays below
  // its size.
  for (std::size_t cut = 1; cut < valid.size(); cut += 7) inputs.push_back(valid.substr(0, cut));

  for (const std::string& in : inputs) {
    int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    send_raw(fd, in);
    ::shutdown(fd, SHUT_WR);  // a truncated head ends with the connection
    std::string buf;
    // No reply at all is accepted here. What matters is that the server still takes the next
    // connection and answers the closing requests of this test.
    if (auto r = read_reply(fd, buf)) {
      EXPECT_TRUE(r->status >= 400 || r->status == 200 || r->status == 206) << r->status;
    }
    ::close(fd);
  }
  // Past the limit on the number of ranges, and a first byte no file reaches.
  std::string sixty_five = "bytes=0-0";
  // Builds 0-0,2-2,4-4 up to 128-128: 65 single bytes with gaps between them, all inside the file,
  // so the 416 comes from their number and not from their positions.
  for (int i = 1; i < 65; ++i) sixty_five += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  for (const std::string& range : {std::string("bytes=99999999999999999999999999999-"), sixty_five}) {
    auto r = get(t, "Range: " + range + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416) << range;
  }
  auto r = get(t, "Range: bytes=0-3\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, content_.substr(0, 4));
}

TEST_F(MediaServerTest, StopClosesOpenConnectionsAndRefusesNewOnes) {
  int idle = connect_to(server_->port());
  ASSERT_GE(idle, 0);
  // Read before stop, because the port is needed afterwards to try a new connection.
  std::uint16_t port = server_->port();
  server_->stop();
  char byte;
  // 0 is an orderly close and a negative value a reset; either ends the idle connection, which
  // never sent a request.
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
  EXPECT_LT(connect_to(port), 0);
}

}  // namespace
}  // namespace harmonela
