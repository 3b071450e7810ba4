#include "services/media/media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace harmonela {
namespace {

constexpr std::size_t kMaxHead = 16 * 1024;   // request line + headers
constexpr std::size_t kMaxRanges = 64;        // more is a denial-of-service pattern
// One thread serves each connection, so this also bounds the threads. A connection beyond it is
// closed without an answer.
constexpr std::size_t kMaxConnections = 64;
// Allocated anew for each range sent, so a file is never held whole in memory.
constexpr std::size_t kFileBuffer = 64 * 1024;
constexpr int kHeadTimeoutMs = 10'000;        // to finish a started request head
constexpr int kIdleTimeoutMs = 60'000;        // keep-alive wait for the next request
// Set on the socket as SO_SNDTIMEO: a client that stops reading makes send fail after this long,
// which ends its thread.
constexpr int kSendTimeoutS = 30;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives two hex digits per byte, so 16 bytes become 32 characters. sodium_init() must have
// succeeded before; start() sees to that.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing NUL, so the buffer needs one character more than the
  // digits; pop_back drops it again.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict: a "%" must be followed by two hex digits; NUL is refused.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: "%41" has size 3 and passes at i = 0, while "%4" is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // A NUL would cut the path short once it is handed to open() as a C string, so the path
    // checked and the path opened could differ.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// Goes by the extension alone, in any case, so "A.MP3" gives audio/mpeg. The content is not looked
// at.
const char* content_type_for(const std::filesystem::path& path) {
  std::string ext = lower(path.extension().string());
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".webm") return "audio/webm";
  if (ext == ".opus" || ext == ".ogg") return "audio/ogg";
  if (ext == ".mp3") return "audio/mpeg";
  return "application/octet-stream";
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Returns the first match or null, and expects the name in lower case. Where a repeated header
  // matters, serve() also asks count(). The pointer is valid as long as the Request is.
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return &h.second;
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
  }
};

bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Parses a request head (without the final blank line).
std::optional<Request> parse_head(std::string_view head) {
  Request req;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a HTTP/1.1" splits at 3 and 6. A third space would leave
  // it unclear where the target ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) { return is_tchar(c); }))
    return std::nullopt;
  // Only visible ASCII may stand in a target; other bytes have to come percent-encoded, as
  // percent_encode_path writes them.
  if (req.target.empty() || std::any_of(req.target.begin(), req.target.end(), [](unsigned char c) {
        return c <= 0x20 || c >= 0x7f;
      }))
    return std::nullopt;

  // Without a line break the head is the request line alone. That parses with no headers and later
  // fails the Host check.
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    auto colon = field.find(':');
    // A line with no colon or an empty name makes the whole head invalid; serve() then answers 400
    // and closes.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = field.substr(0, colon);
    // Folded lines and whitespace before the colon are refused (request smuggling).
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(c); })) return std::nullopt;
    std::string_view value = trim(field.substr(colon + 1));
    // Splitting at CRLF leaves a lone CR or LF inside a value, which another HTTP parser might
    // take for a line end.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c == '\0' || c == '\r' || c == '\n'; }))
      return std::nullopt;
    req.headers.emplace_back(lower(name), std::string(value));
  }
  return req;
}

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// Ignore sends the whole file with 200, Ranges sends 206, Unsatisfiable sends 416.
enum class RangeOutcome { Ignore, Ranges, Unsatisfiable };

// Saturating: absurdly long numbers become the largest value, which no file reaches.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. Once at the largest value, n stays
    // there for the remaining digits, though a later non-digit still rejects the text.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n = std::numeric_limits<std::uint64_t>::max();
    else n = n * 10 + d;
  }
  return n;
}

// A Range header against a file of `size` bytes. An invalid header is
// ignored (the whole file is sent), as HTTP asks.
RangeOutcome parse_ranges(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || lower(trim(value.substr(0, eq))) != "bytes") return RangeOutcome::Ignore;
  std::string_view set = value.substr(eq + 1);
  std::size_t members = 0;
  // Ranges stay in the order asked for, and overlapping or repeated ones are not merged. On
  // Ignore, out may already hold ranges from earlier members, so callers must go by the outcome
  // and not by out.
  while (true) {
    auto comma = set.find(',');
    std::string_view member = trim(set.substr(0, comma));
    // Empty members, as in "bytes=0-1,,5-6", are skipped and do not count towards the limit.
    if (!member.empty()) {
      if (++members > kMaxRanges) return RangeOutcome::Unsatisfiable;
      auto dash = member.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::Ignore;
      std::string_view a = member.substr(0, dash), b = member.substr(dash + 1);
      if (a.empty()) {  // suffix: the last b bytes
        auto n = parse_number(b);
        if (!n) return RangeOutcome::Ignore;
        // With size 1000, "-200" gives 800-999 and "-5000" gives 0-999. "-0", or any suffix of an
        // empty file, adds nothing, and this guard also keeps size - 1 from wrapping.
        if (*n > 0 && size > 0) out.push_back({*n >= size ? 0 : size - *n, size - 1});
      } else {
        auto first = parse_number(a);
        if (!first) return RangeOutcome::Ignore;
        // An open end such as "500-" starts at the largest value and is cut to size - 1 below, so
        // for 1000 bytes it becomes 500-999.
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!b.empty()) {
          auto l = parse_number(b);
          if (!l || *l < *first) return RangeOutcome::Ignore;
          last = *l;
        }
        // A start at or past the end is dropped without failing the others: for 1000 bytes
        // "0-9,2000-" still yields 0-9. If nothing is left, the result is Unsatisfiable.
        if (*first < size) out.push_back({*first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (members == 0) return RangeOutcome::Ignore;
  return out.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Ranges;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Both ends are inclusive and must lie inside the file. An empty file has no such range, so
// callers must not ask for one.
bool send_file_range(int fd, int file, std::uint64_t first, std::uint64_t last) {
  std::vector<char> buf(kFileBuffer);
  std::uint64_t pos = first;
  while (pos <= last) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), last - pos + 1));
    // pread takes its own offset and leaves the descriptor's position alone, so several ranges of
    // one file can be sent in any order.
    ssize_t n = ::pread(file, buf.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank: the connection cannot be saved
    if (!send_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    pos += static_cast<std::uint64_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

std::string head_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n"; }

// A short text answer. Returns whether the connection may stay open.
bool send_error(int fd, int status, bool keep_alive, const std::string& extra = "") {
  std::string body = std::string(reason(status)) + "\n";
  std::string out = head_line(status) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" + extra +
                    (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
  return send_all(fd, out) && keep_alive;
}

// Closes the descriptor on each way out of a pass through serve()'s loop, including continue and
// return. A negative value, from a failed open, is left alone.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string percent_encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Works on bytes, so a UTF-8 "é" becomes "%C3%A9" and a space "%20". "/" stays as the separator,
  // while "?" is encoded and so is not taken for the start of a query.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

MediaServer::MediaServer(const AppDirs& dirs, std::string page_origin)
    : MediaServer(FsScope({dirs.data, dirs.local_data}), std::move(page_origin)) {}

MediaServer::MediaServer(FsScope scope, std::string page_origin)
    : scope_(std::move(scope)), page_origin_(std::move(page_origin)) {}

// The threads use this object's members, so they have to be finished before those go away.
MediaServer::~MediaServer() { stop(); }

Result<void> MediaServer::start() {
  // A second call while running succeeds and keeps the token and port, so addresses already given
  // out stay valid.
  if (listen_fd_ >= 0) return {};
  if (sodium_init() < 0) return make_error("media server: random source unavailable");
  token_ = random_hex(16);  // 128 bits

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("media server: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then writes the chosen port back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return make_error("media server: " + err);
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return make_error("media server: " + err);
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  // Cleared before the thread starts, since after an earlier stop() it is still set and
  // accept_loop would turn away every connection.
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

std::string MediaServer::base_url() const {
  // Before start() and after stop() there is no port, so this is empty and url_for() returns just
  // the encoded path.
  if (port_ == 0) return {};
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

std::string MediaServer::url_for(const std::filesystem::path& absolute_path) const {
  std::string p = absolute_path.string();
  std::string_view rest = p;
  // The slash dropped here is the one serve() puts back in front of the decoded path: "/a/b.mp3"
  // travels as "a/b.mp3" after the token.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return base_url() + percent_encode_path(rest);
}

void MediaServer::stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // shutdown wakes threads blocked in poll, recv or send but keeps the descriptor number taken.
    // Closing is left to the owning thread, so a number cannot be reused while that thread still
    // works with it.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  // The acceptor has to end first; after the join no new connection can be added to the set or to
  // live_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);  // accepted while stopping
    // Connection threads are detached and cannot be joined, so live_ stands in for that. The wait
    // releases mu_, which they need for their cleanup.
    idle_cv_.wait(lock, [&] { return live_ == 0; });
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
  wake_pipe_[0] = wake_pipe_[1] = -1;
  port_ = 0;
}

void MediaServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Waits without a time limit; the byte stop() writes to the pipe is what ends it. Nothing
    // reads that byte, so the pipe stays readable.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread has been created, so stop() sees this connection either not at all or
    // both listed and counted.
    std::lock_guard lock(mu_);
    if (stopping_ || live_ >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    timeval tv{kSendTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Heads and file pieces go out in separate sends; without this, small ones could be held back
    // until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.insert(fd);
    ++live_;
    std::thread([this, fd] {
      serve(fd);
      std::lock_guard done(mu_);
      // Removed and closed under one lock: once closed, the number may be given to another
      // descriptor, which stop() would then shut down by mistake.
      connections_.erase(fd);
      ::close(fd);
      --live_;
      // Notifying with mu_ held keeps stop(), and a destructor behind it, from going on before
      // this call is done with the condition variable.
      idle_cv_.notify_all();
    }).detach();
  }
}

void MediaServer::serve(int fd) {
  // Lives across requests: bytes received beyond one head are the start of the next, so pipelined
  // requests are answered in order.
  std::string buf;
  const std::string host_ip = "127.0.0.1:" + std::to_string(port_);
  const std::string host_name = "localhost:" + std::to_string(port_);

  for (;;) {
    // Read one request head.
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        send_error(fd, 431, false);
        return;
      }
      pollfd p{fd, POLLIN, 0};
      // An empty buffer means no request has begun, which gets the longer keep-alive wait. On a
      // timeout the connection closes without an answer.
      int ready = ::poll(&p, 1, buf.empty() ? kIdleTimeoutMs : kHeadTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // The check in the loop misses a head that ends within the last piece read: 16,000 bytes plus
    // a piece of 4096 may put the blank line at 18,000, past the limit of 16,384.
    if (end > kMaxHead) {
      send_error(fd, 431, false);
      return;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    auto parsed = parse_head(head);
    if (!parsed) {
      // After a malformed head it is uncertain where the next request begins, so the connection
      // closes instead of staying open.
      send_error(fd, 400, false);
      return;
    }
    const Request& req = *parsed;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
      send_error(fd, 505, false);
      return;
    }
    const std::string* connection = req.header("connection");
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to keep alive.
    bool keep_alive = req.version == "HTTP/1.1" ? !(connection && lower(*connection).find("close") != std::string::npos)
                                                : (connection && lower(*connection).find("keep-alive") != std::string::npos);
    // No request here has a body; one announced cannot be skipped safely.
    const std::string* length = req.header("content-length");
    // Body bytes left in buf would be parsed as the next request. Only a single Content-Length of
    // exactly "0" passes.
    if (req.header("transfer-encoding") || req.count("content-length") > 1 || (length && *length != "0")) {
      send_error(fd, 400, false);
      return;
    }
    // The Host check turns away pages that reach this port by a rebound DNS name.
    const std::string* host = req.header("host");
    // The count comes first and so guards the dereference: with no Host header, host is null. The
    // port is part of the comparison.
    if (req.count("host") != 1 || (*host != host_ip && lower(*host) != host_name)) {
      if (!send_error(fd, 400, keep_alive)) return;
      continue;
    }
    // The page's own origin, named once and exactly, may read across origins.
    const std::string* origin = req.header("origin");
    const bool page_origin = !page_origin_.empty() && origin && req.count("origin") == 1 && *origin == page_origin_;
    // Vary is sent for a foreign origin too, because the answer depends on that header and a cache
    // must not reuse it for another origin.
    const std::string cors = page_origin ? "Access-Control-Allow-Origin: " + page_origin_ + "\r\nVary: Origin\r\n"
                                         : std::string(origin ? "Vary: Origin\r\n" : "");
    const bool preflight = req.method == "OPTIONS";
    // OPTIONS is accepted from the page's origin alone; from elsewhere it gets 405 like any other
    // method.
    if (req.method != "GET" && req.method != "HEAD" && !(preflight && page_origin)) {
      if (!send_error(fd, 405, keep_alive, "Allow: GET, HEAD\r\n")) return;
      continue;
    }
    bool head_only = req.method == "HEAD";

    // "/<token>/<percent-encoded path>", the query (if any) ignored.
    std::string_view target = req.target;
    // Cut before decoding, so an encoded "%3F" stays part of the file name.
    target = target.substr(0, target.find('?'));
    std::string prefix = "/" + token_ + "/";
    // The length test keeps the comparison inside target and demands at least one character of
    // path. sodium_memcmp takes the same time wherever the first difference lies, so timing does
    // not give the token away piece by piece.
    bool token_ok = target.size() > prefix.size() &&
                    sodium_memcmp(target.data(), prefix.data(), prefix.size()) == 0;
    if (!token_ok) {
      if (!send_error(fd, 404, keep_alive)) return;
      continue;
    }
    if (preflight) {
      // Media requests send Range, which is not always a simple header.
      if (!send_all(fd, head_line(204) + cors +
                            "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Allow-Headers: range\r\n"
                            "Access-Control-Max-Age: 600\r\nContent-Length: 0\r\n" +
                            (keep_alive ? "" : "Connection: close\r\n") + "\r\n") ||
          !keep_alive)
        return;
      continue;
    }
    auto decoded = percent_decode(target.substr(prefix.size()));
    if (!decoded) {
      if (!send_error(fd, 400, keep_alive)) return;
      continue;
    }
    // The decoded path is what gets checked, so encoded dots or slashes cannot slip past. From
    // here on the path returned by the check is used, not the requested one.
    auto checked = scope_.check("/" + *decoded);
    if (!checked) {
      if (!send_error(fd, 403, keep_alive)) return;
      continue;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component, such as one put there after the
    // check; that fails with ELOOP and is answered with 403.
    int file = ::open(checked.value().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    FileCloser closer{file};
    struct stat st {};
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // is sent. Directories and other non-regular files get 404.
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      int status = (file < 0 && (errno == EACCES || errno == ELOOP || errno == EPERM)) ? 403 : 404;
      if (!send_error(fd, status, keep_alive)) return;
      continue;
    }
    // Read once and used for all lengths and ranges of this answer. Bytes added to the file
    // meanwhile are not sent.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const char* type = content_type_for(checked.value());
    const std::string common = std::string("Accept-Ranges: bytes\r\nCache-Control: no-cache\r\n") + cors +
                               (page_origin ? "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n" : "") +
                               (keep_alive ? "" : "Connection: close\r\n");

    std::vector<ByteRange> ranges;
    RangeOutcome outcome = RangeOutcome::Ignore;
    // With several Range headers none is used and the whole file is sent.
    if (const std::string* range = req.header("range"); range && req.count("range") == 1)
      outcome = parse_ranges(*range, size, ranges);

    bool ok = true;
    if (outcome == RangeOutcome::Unsatisfiable) {
      // The extra headers tell the client the real size, and the page can read the answer across
      // origins.
      ok = send_error(fd, 416, keep_alive, "Content-Range: bytes */" + std::to_string(size) + "\r\n" + cors);
      if (!ok) return;
      continue;
    }
    if (outcome == RangeOutcome::Ignore) {
      ok = send_all(fd, head_line(200) + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(size) +
                            "\r\n" + common + "\r\n");
      // For an empty file size - 1 would wrap to the largest value, so the head alone is sent.
      if (ok && !head_only && size > 0) ok = send_file_range(fd, file, 0, size - 1);
    } else if (ranges.size() == 1) {
      const ByteRange& r = ranges.front();
      ok = send_all(fd, head_line(206) + "Content-Type: " + type + "\r\nContent-Length: " +
                            std::to_string(r.last - r.first + 1) + "\r\nContent-Range: bytes " +
                            std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size) +
                            "\r\n" + common + "\r\n");
      if (ok && !head_only) ok = send_file_range(fd, file, r.first, r.last);
    } else {
      std::string boundary = random_hex(12);
      std::vector<std::string> part_heads;
      // The length must be announced before any part goes out, so it is summed here from the same
      // pieces the loop below sends. Each part counts its head, its bytes and 2 for the line break
      // after it; a range 0-99 adds 100 bytes. The closing line adds 30: 24 boundary digits, four
      // dashes and a line break.
      std::uint64_t total = 0;
      for (const ByteRange& r : ranges) {
        part_heads.push_back("--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                             std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size) +
                             "\r\n\r\n");
        total += part_heads.back().size() + (r.last - r.first + 1) + 2;
      }
      std::string closing = "--" + boundary + "--\r\n";
      total += closing.size();
      ok = send_all(fd, head_line(206) + "Content-Type: multipart/byteranges; boundary=" + boundary +
                            "\r\nContent-Length: " + std::to_string(total) + "\r\n" + common + "\r\n");
      for (std::size_t i = 0; ok && !head_only && i < ranges.size(); ++i) {
        ok = send_all(fd, part_heads[i]) && send_file_range(fd, file, ranges[i].first, ranges[i].last) &&
             send_all(fd, "\r\n");
      }
      if (ok && !head_only) ok = send_all(fd, closing);
    }
    // After a failed send the client may have only part of the announced length, so another answer
    // on this connection would be read as the missing bytes.
    if (!ok || !keep_alive) return;
  }
}

}  // namespace harmonela
