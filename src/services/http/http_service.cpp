/*
 * Carries out HTTP requests with libcurl, each on its own detached thread, both for commands from
 * the interface and for the host's own GETs. A request from the interface is parsed and stored
 * under an id, started by a send that waits for the response head, and then read piece by piece
 * under a second id. The performing thread and the waiting handler meet in a shared transfer
 * object, whose lock and condition variable pass on the head, the body pieces, the end and
 * cancellation. Redirects are followed here, one libcurl exchange per hop. Shutdown cancels
 * everything and waits until the last thread has left.
 */
#include "services/http/http_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"

namespace harmonela {
namespace {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bytes a response may hold ahead of the reader before the transfer waits;
// also the most one read_body hands over, so a reader that keeps up gets
// large pieces and few round trips.
constexpr std::size_t kBufferedLimit = 4u << 20;
// A body this small that is all in by the time its head is answered, or
// within kWholeBodyWait of it, may come with the head (`wholeBody`): one
// round trip over the bridge for a backend's small answer, not two.
constexpr std::size_t kWholeBodyLimit = 1u << 20;
constexpr std::chrono::milliseconds kWholeBodyWait{10};
constexpr const char* kCancelled = "Request cancelled";

// Steady clock, so that setting the system time cannot look like a stall; a plain integer, so that
// it fits in an atomic.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What parse_config makes of the page's `clientConfig`. perform owns its copy and rewrites URL,
// method, headers and body as it follows redirects.
struct RequestConfig {
  std::string method;
  std::string url;
  HeaderList headers;
  // Unset means no body at all; an empty vector is a body of zero bytes and still goes through the
  // body options in perform.
  std::optional<Bytes> data;
  // With 0, no redirect is followed and a 3xx answer reaches the caller like any other.
  long max_redirections = 20;
  long connect_timeout_ms = 0;  // 0: libcurl's default
};

// The head of the hop that is not followed further; `url` is that hop's address, so after
// redirects it differs from the one asked for.
struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
};

// One request in flight, shared by the thread that performs it and the
// handlers that wait on it.
struct Transfer {
  // Guards the head, the chunks, `buffered`, `finished` and `error`. The atomics are also read
  // without it, and `stall_limit` is set before the thread starts.
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  ResponseHead head;
  std::deque<Bytes> chunks;
  // The sum of the sizes in `chunks`. Whoever takes a chunk must subtract its size, or on_body
  // would go on waiting for room that is already there.
  std::size_t buffered = 0;
  // perform ends by setting either this or `error`. Chunks may still be waiting at that point, so
  // a reader has to empty them before it treats the body as over.
  bool finished = false;
  std::optional<std::string> error;
  std::atomic<bool> cancelled{false};

  // The last sign of life from the network (head or body bytes in, request
  // bytes out), on the steady clock; the transfer fails once it is older
  // than the stall limit.
  std::chrono::nanoseconds stall_limit{kTransferStallLimit};
  std::atomic<std::int64_t> last_activity{now_ns()};
  // Tells perform that on_progress ended the exchange because of silence, which libcurl's return
  // code alone would not show.
  std::atomic<bool> stalled{false};

  void touch() { last_activity = now_ns(); }

  // The lock is taken although the flag is atomic: a waiter that has just tested the flag is then
  // already asleep when the notification comes, and cannot miss it.
  void cancel() {
    cancelled = true;
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// The characters HTTP allows in a method or header name. Space, colon and line breaks are not
// among them, so a name cannot run on into another part of the request.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The length 3 is given because a view made from the bare literal would stop before the NUL. NUL
// counts too, since header lines go to libcurl as C strings and would be cut there.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// For header names, which compare without regard to case. The casts matter: std::tolower is
// undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Stands in when the status line has no text, as with HTTP/2, which sends no reason phrase. A code
// not listed gives an empty string, not null.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 407: return "Proxy Authentication Required";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// Checks everything the page sent before a request is stored, and answers with the first problem
// found. Optional keys that are missing or null leave the defaults of RequestConfig in place.
Result<RequestConfig> parse_config(const Json& args) {
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object())
    return make_error("invalid args: `clientConfig` must be an object");
  const Json& c = args["clientConfig"];
  RequestConfig cfg;

  auto method = arg_string(c, "method");
  if (!method) return method.error();
  cfg.method = method.value();
  if (!is_token(cfg.method)) return make_error("invalid method: " + cfg.method);
  auto url = arg_string(c, "url");
  if (!url) return url.error();
  cfg.url = url.value();

  if (auto it = c.find("headers"); it != c.end() && !it->is_null()) {
    if (!it->is_array()) return make_error("invalid args: `headers` must be a list of [name, value]");
    for (const Json& h : *it) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return make_error("invalid args: `headers` must be a list of [name, value]");
      std::string name = h[0].get<std::string>(), value = h[1].get<std::string>();
      // perform joins name and value into one line, so a value such as "a\r\nX: b" would otherwise
      // become a second header.
      if (!is_token(name) || has_line_break(value)) return make_error("invalid header: " + name);
      cfg.headers.emplace_back(std::move(name), std::move(value));
    }
  }

  if (auto it = c.find("data"); it != c.end() && !it->is_null()) {
    // The body comes either as binary or as a list of numbers; both end up as the same bytes.
    if (it->is_binary()) {
      cfg.data = Bytes(it->get_binary().begin(), it->get_binary().end());
    } else if (it->is_array()) {
      Bytes bytes;
      bytes.reserve(it->size());
      for (const Json& b : *it) {
        // The range is tested before the cast, which would silently turn 256 into 0.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return make_error("invalid args: `data` must be bytes");
        bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
      cfg.data = std::move(bytes);
    } else {
      return make_error("invalid args: `data` must be bytes or null");
    }
  }

  // Reads an optional non-negative number into `out`, which keeps its value when the key is
  // missing or null. The cap makes the cast fit a 32-bit long: 5,000,000,000 becomes
  // 1,000,000,000.
  auto optional_count = [&](const char* key, long& out) -> Result<void> {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) return {};
    auto n = arg_int(c, key);
    if (!n || n.value() < 0) return make_error(std::string("invalid args: `") + key + "` must be a count");
    out = static_cast<long>(std::min<std::int64_t>(n.value(), 1'000'000'000));
    return {};
  };
  if (auto r = optional_count("maxRedirections", cfg.max_redirections); !r) return r.error();
  if (auto r = optional_count("connectTimeout", cfg.connect_timeout_ms); !r) return r.error();
  // `proxy` is not honoured: a proxy chosen by the page could carry traffic
  // past the allow-list.
  return cfg;
}

// A URL that parse_url_parts rejects matches nothing, not even itself, so in doubt perform drops
// the credentials.
bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_url_parts(a), pb = parse_url_parts(b);
  return pa && pb && pa.value().scheme == pb.value().scheme && pa.value().host == pb.value().host &&
         pa.value().port == pb.value().port;
}

// The statuses perform can follow. Others in the 3xx range, such as 304, are answers for the
// caller.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop (one HTTP exchange) of a transfer.
struct Hop {
  Transfer* t = nullptr;
  CURL* curl = nullptr;
  std::string url;
  // False when the request allows no redirects; on_header then publishes a 3xx head as the final
  // one.
  bool follow_redirects = false;
  long status = 0;
  std::string status_text;
  HeaderList headers;
  bool head_done = false;
  // Set by on_header for a redirect that is to be followed: on_body then cuts the exchange short
  // and perform starts the next hop.
  bool redirect = false;
  curl_off_t seen_down = 0, seen_up = 0;  // progress counts at the last look
};

// libcurl calls this for each header line, line end included, and aborts if the result is not the
// length given. Lines gather in the hop; only the blank line after a final head that is not
// followed as a redirect publishes them to the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  hop->t->touch();
  if (hop->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.rfind("HTTP/", 0) == 0) {  // a new status line: informational heads are dropped
    hop->headers.clear();
    hop->status_text.clear();
    // The text starts after the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8 and
    // 12, so it is taken from 13.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) hop->status_text = std::string(line.substr(sp2 + 1));
    return len;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
      hop->headers.back().second += ' ';  // folded continuation line
      hop->headers.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
      return len;
    }
    auto colon = line.find(':');
    // A line without a colon is skipped, but its length is still returned so that the transfer
    // goes on.
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names stay separate entries in the order received; joining them would spoil headers
    // such as Set-Cookie.
    hop->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
  }

  // The blank line ends a head.
  long status = 0;
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
  // After a 1xx head the real one follows, and its status line clears what was gathered. 101 is
  // the exception and counts as final.
  if (status >= 100 && status < 200 && status != 101) return len;
  hop->status = status;
  hop->head_done = true;
  bool has_location = std::any_of(hop->headers.begin(), hop->headers.end(),
                                  [](const auto& h) { return iequals(h.first, "location"); });
  if (hop->follow_redirects && is_redirect(status) && has_location) {
    // The head is not published, so a waiting send does not see intermediate hops. A redirect
    // status without a Location header skips this branch and is delivered as an ordinary answer.
    hop->redirect = true;
    return len;
  }
  // Runs on the transfer's thread. Setting head_ready under the lock lets the waiting handler
  // answer before the body has arrived.
  std::lock_guard lock(hop->t->mu);
  ResponseHead& head = hop->t->head;
  head.status = status;
  head.status_text = hop->status_text.empty() ? reason_phrase(status) : hop->status_text;
  head.url = hop->url;
  head.headers = std::move(hop->headers);
  hop->t->head_ready = true;
  hop->t->cv.notify_all();
  return len;
}

// Queues one body piece for the reader. While it waits for room, libcurl reads nothing more from
// the socket, which slows the server down, and on_progress does not run. Returning 0 for a piece
// that is not empty makes libcurl end the exchange with a write error, which perform expects for
// cancelled and redirected hops.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  if (hop->redirect) return 0;  // a redirect's body is of no use: end the hop
  Transfer& t = *hop->t;
  std::unique_lock lock(t.mu);
  // Back-pressure: wait for the reader rather than buffer the whole body.
  t.cv.wait(lock, [&] { return t.cancelled || t.buffered < kBufferedLimit; });
  if (t.cancelled) return 0;
  // Waiting for the reader is not silence of the network.
  t.touch();
  t.chunks.emplace_back(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
  // The fill was tested before this piece was added, so the total can pass kBufferedLimit by up to
  // one piece: 1 byte below 4 MiB plus a 16 KiB piece is accepted.
  t.buffered += len;
  t.cv.notify_all();
  return len;
}

// Called by libcurl at least about once a second, also while nothing moves:
// where cancellation and silence are noticed.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* hop = static_cast<Hop*>(user);
  Transfer& t = *hop->t;
  // Any non-zero result makes curl_easy_perform stop with an error; perform then finds the reason
  // in `cancelled` or `stalled`.
  if (t.cancelled) return 1;
  // A change in either direction counts, so a long upload is not taken for silence while the
  // server has yet to answer.
  if (down != hop->seen_down || up != hop->seen_up) {
    hop->seen_down = down;
    hop->seen_up = up;
    t.touch();
  }
  if (now_ns() - t.last_activity > t.stall_limit.count()) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Whole seconds are written as such: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string stall_message(std::chrono::nanoseconds limit, const std::string& url) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "nothing received for " + span + " from " + url;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Idle easy handles kept for the next request: a handle keeps its open
// connections, TLS sessions and DNS answers across curl_easy_reset, so the
// backend's many small requests do not each pay a new TLS handshake.
class HandlePool {
 public:
  // Frees only the idle handles. Lent ones point back to the pool and must have been returned
  // before, which HttpTransfers ensures by waiting for its threads.
  ~HandlePool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }

  // The deleter gives the handle back instead of destroying it, so each way out of a hop in
  // perform returns it.
  struct Returner {
    HandlePool* pool;
    void operator()(CURL* c) const { pool->put(c); }
  };
  using Handle = std::unique_ptr<CURL, Returner>;

  // Takes the handle returned last, whose connections are the most likely to be still open. The
  // result is null if libcurl cannot create a new one, so the caller has to test it.
  Handle take() {
    CURL* c = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        c = idle_.back();
        idle_.pop_back();
      }
    }
    if (!c) c = curl_easy_init();
    return Handle(c, Returner{this});
  }

 private:
  // Limits the handles kept, not those in use: with nine requests at once, nine handles exist and
  // the last one returned is destroyed.
  static constexpr std::size_t kMaxIdle = 8;

  void put(CURL* c) {
    if (!c) return;
    // Drops the options, which point into the finished request's state.
    curl_easy_reset(c);
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(c);
      return;
    }
    // Cleaning up may close connections, so other threads should not have to wait for it.
    lock.unlock();
    curl_easy_cleanup(c);
  }

  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Performs the request, following redirects itself so that every hop is
// checked against the allow-list before it is contacted (the host's own
// requests, without a list, follow any http(s) redirect).
void perform(Transfer& t, RequestConfig cfg, const AllowList* allow, HandlePool& pool) {
  // Cancellation takes precedence, because a cancelled exchange also makes libcurl report an error
  // of its own.
  auto fail = [&](std::string message) {
    std::lock_guard lock(t.mu);
    t.error = t.cancelled ? std::string(kCancelled) : std::move(message);
    t.cv.notify_all();
  };

  long followed = 0;
  // Each round is one hop; only a redirect leads to another round, everything else returns.
  for (;;) {
    if (allow)
      if (auto ok = allow->check(cfg.url); !ok) return fail(ok.error().message);

    // The handle goes back to the pool at the end of each round, so the next hop starts with
    // cleared options but can reuse an open connection.
    HandlePool::Handle curl = pool.take();
    if (!curl) return fail("out of memory");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.t = &t;
    hop.curl = c;
    hop.url = cfg.url;
    hop.follow_redirects = cfg.max_redirections > 0;
    t.touch();  // each hop gets the whole limit to connect and answer

    curl_easy_setopt(c, CURLOPT_URL, cfg.url.c_str());
    // libcurl may be built with other schemes, such as file or ftp. This matters most when there
    // is no allow-list to check the scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Left to libcurl, redirects would be contacted before the allow-list sees them.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for timeouts, which does not work with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Progress calls are off by default; without them neither a cancel nor a stall would be
    // noticed while the server is silent.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    if (cfg.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);

    if (cfg.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (cfg.method == "HEAD") {
      // HEAD needs this option: sent as a mere custom method name, it would leave libcurl waiting
      // for a body that does not come.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, cfg.method.c_str());
    }
    if (cfg.data) {
      // The size is set because the bytes may contain NULs. libcurl does not copy the body, so
      // `cfg.data` must stay untouched until curl_easy_perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cfg.data->size()));
      // An empty vector may give a null pointer, which libcurl would take as a request to read the
      // body from a callback.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, cfg.data->empty() ? "" : reinterpret_cast<const char*>(cfg.data->data()));
      // Setting the body fields turns the request into a POST, so the real method name, PUT for
      // instance, has to be put back.
      if (cfg.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, cfg.method.c_str());
    } else if (cfg.method == "POST" || cfg.method == "PUT" || cfg.method == "PATCH") {
      // Sends an explicit zero length with these methods, which normally carry a body; some
      // servers refuse them without one.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, cfg.method.c_str());
    }

    // The caller's headers go out as given; libcurl's own defaults that a
    // browser would not add are switched off.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    bool has_type = false, has_expect = false;
    for (const auto& [name, value] : cfg.headers) {
      has_type |= iequals(name, "content-type");
      has_expect |= iequals(name, "expect");
      // "Name;" is libcurl's way of writing a header with an empty value; "Name:" would remove the
      // header instead.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // A name with nothing after the colon suppresses libcurl's own header: the form content type
    // it adds to a body, and the Expect that can make it wait for the server before sending one.
    if (!has_type) append("Content-Type:");
    if (!has_expect) append("Expect:");
    // libcurl keeps only the pointer, so the list has to live until the exchange is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    // Cancellation, stall and redirect are tested before `rc`, since each of them can end the
    // exchange on purpose and leave an error code behind.
    if (t.cancelled) return fail(kCancelled);
    if (t.stalled) return fail(stall_message(t.stall_limit, cfg.url));

    if (hop.redirect) {
      char* location = nullptr;
      // This is the Location already resolved against the current URL, so relative redirects
      // arrive absolute.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (!location) return fail("redirect without a usable location from " + cfg.url);
      // Copied, because the string belongs to the handle, which is reset at the end of this round.
      std::string next = location;
      // With a limit of 2, the third redirect fails, as 3 > 2.
      if (++followed > cfg.max_redirections)
        return fail("too many redirects (more than " + std::to_string(cfg.max_redirections) + ")");
      if (allow)
        if (auto ok = allow->check(next); !ok) return fail(ok.error().message);
      // As browsers do: 303 (and 301/302 after a POST) turn into a body-less GET.
      if (hop.status == 303 ? cfg.method != "HEAD" : (hop.status <= 302 && cfg.method == "POST")) {
        // Other combinations keep method and body: 307 and 308 for all methods, 301 and 302 for
        // anything but POST. A HEAD stays a HEAD even after 303.
        cfg.method = "GET";
        cfg.data.reset();
        // These headers describe the body that has just been dropped.
        std::erase_if(cfg.headers, [](const auto& h) {
          return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
                 iequals(h.first, "content-encoding") || iequals(h.first, "content-language") ||
                 iequals(h.first, "content-location");
        });
      }
      // Credentials meant for one origin are not handed to another.
      if (!same_origin(cfg.url, next)) {
        // They are removed for good: a later hop that leads back to the first origin goes without
        // them too.
        std::erase_if(cfg.headers, [](const auto& h) {
          return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
                 iequals(h.first, "proxy-authorization");
        });
      }
      cfg.url = std::move(next);
      continue;
    }

    // The error buffer usually says more than the general text for the code, but it can be empty.
    // A failure in the middle of the body also ends here; the head has then been delivered and the
    // reader of the body gets the error.
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    std::lock_guard lock(t.mu);
    if (!t.head_ready) {
      t.error = "no response from " + cfg.url;
    } else {
      t.finished = true;
    }
    t.cv.notify_all();
    return;
  }
}

// Keeps the table of requests and responses behind the http commands. An id from fetch holds a
// configuration until send starts it; send then retires that id and, unless the whole body came
// along, files the transfer under a new one for reading. Where both locks are involved, mu_ is
// taken before a transfer's own, so code holding a transfer's lock must let go of it before
// touching the table.
class HttpTransfers final : public HttpService {
 public:
  HttpTransfers(AllowList allow, TransferLimits limits) : allow_(std::move(allow)), limits_(limits) {}

  ~HttpTransfers() override { shutdown(); }

  void shutdown() override {
    std::unique_lock lock(mu_);
    // get and send_request test this under the same lock before they count a new thread, so none
    // can start once the wait below has begun.
    stopping_ = true;
    for (auto& [id, entry] : entries_)
      if (entry.transfer) entry.transfer->cancel();
    // Handlers still waiting hold their own reference to the transfer, so they wake up to a valid
    // object and see it cancelled.
    entries_.clear();
    for (const auto& t : host_transfers_) t->cancel();
    // A cancelled transfer notices within about a second (libcurl's progress
    // call), also while its server is silent.
    threads_cv_.wait(lock, [&] { return live_threads_ == 0; });
  }

  Result<HostGetAnswer> get(const std::string& url, const HostGetLimits& limits,
                            const HostGetHooks& hooks) override {
    // The host's own GET, which blocks the calling thread. A failure before the head is returned
    // as an error; after it, the answer carries the status and a `body_error`.
    auto t = std::make_shared<Transfer>();
    t->stall_limit = limits_.stall;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return make_error(kCancelled);
      host_transfers_.insert(t);
      // Counted before the thread exists, so that a shutdown coming in between waits for it.
      ++live_threads_;
    }
    RequestConfig cfg;
    cfg.method = "GET";
    cfg.url = url;
    cfg.headers = hooks.headers;
    std::thread([this, t, cfg = std::move(cfg)]() mutable {
      perform(*t, std::move(cfg), nullptr, pool_);
      // Count and notification both happen under mu_, so shutdown cannot see zero and let the
      // object go while this thread still uses it.
      std::lock_guard done(mu_);
      --live_threads_;
      threads_cv_.notify_all();
    }).detach();
    // However this ends, the transfer stops and shutdown forgets it.
    std::shared_ptr<void> forget(nullptr, [this, t](void*) {
      t->cancel();
      std::lock_guard lock(mu_);
      host_transfers_.erase(t);
    });

    // One deadline for head and body together. Unlike the stall limit, it is not moved by arriving
    // data, so a trickling server cannot hold the caller for longer.
    const auto deadline = std::chrono::steady_clock::now() + limits.overall;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.overall).count();
    const std::string too_slow = "not complete within " + std::to_string(seconds) + " s: " + url;
    // Declared after `forget` and therefore released before it runs, which matters because
    // `forget` takes this same lock through cancel().
    std::unique_lock lock(t->mu);
    if (!t->cv.wait_until(lock, deadline, [&] { return t->head_ready || t->error || t->cancelled; }))
      return make_error(too_slow);
    if (!t->head_ready || t->cancelled) return make_error(t->cancelled ? kCancelled : t->error.value_or(""));

    HostGetAnswer answer;
    answer.status = t->head.status;
    // Only the status is reported for anything outside 2xx; leaving here cancels the transfer and
    // its body.
    if (answer.status < 200 || answer.status > 299) return answer;
    if (hooks.on_start) {
      std::optional<std::uint64_t> length;
      for (const auto& [name, value] : t->head.headers) {
        if (!iequals(name, "content-length")) continue;
        char* end = nullptr;
        unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        // The number must fill the whole value: "12, 12" gives no length.
        if (!value.empty() && end && *end == '\0') length = n;
      }
      // Hooks run without the lock, or a slow one would hold up on_body, which needs it to store
      // the next piece.
      lock.unlock();
      hooks.on_start(length);
      lock.lock();
    }
    for (;;) {
      if (!t->cv.wait_until(lock, deadline,
                            [&] { return !t->chunks.empty() || t->finished || t->error || t->cancelled; })) {
        answer.body_error = too_slow;
        break;
      }
      if (t->cancelled) {
        answer.body_error = kCancelled;
        break;
      }
      std::size_t taken = 0;
      while (!t->chunks.empty()) {
        Bytes& front = t->chunks.front();
        answer.body.insert(answer.body.end(), front.begin(), front.end());
        taken += front.size();
        t->buffered -= front.size();
        t->chunks.pop_front();
      }
      // Wakes on_body in case it is waiting for room.
      t->cv.notify_all();
      if (hooks.on_piece && taken > 0) {
        lock.unlock();
        hooks.on_piece(taken);
        lock.lock();
      }
      // Tested after each batch: a body of exactly `max_body` bytes passes, one byte more is an
      // error.
      if (answer.body.size() > limits.max_body) {
        answer.body_error = "body larger than " + std::to_string(limits.max_body) + " bytes";
        break;
      }
      // The lock was let go for the piece's report: more pieces and the end
      // of the transfer may have come meanwhile. It is over only once every
      // piece is taken.
      if (!t->chunks.empty()) continue;
      if (t->finished) break;
      if (t->error) {
        answer.body_error = *t->error;
        break;
      }
    }
    // A partial body is not handed out; `body_error` comes with an empty one.
    if (answer.body_error) answer.body.clear();
    return answer;
  }

  // With `send: true` the request is also sent, and the call answers as
  // http.send would: one round trip for a caller that never cancels before
  // the head (it can still cancel the body then).
  Result<Json> fetch(const Call& call) {
    auto cfg = parse_config(call.args);
    if (!cfg) return cfg.error();
    // A refused URL gets no id. perform checks again for each hop, as a redirect may lead
    // elsewhere.
    if (auto ok = allow_.check(cfg.value().url); !ok) return ok.error();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return make_error(kCancelled);
      id = next_id_++;
      entries_[id].config = std::move(cfg).value();
    }
    // Nothing has been contacted yet; the id is only a claim on the stored configuration.
    if (!flag(call.args, "send")) return Json(id);
    return send_request(id, flag(call.args, "wholeBody"));
  }

  Result<Json> send(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    return send_request(static_cast<std::uint64_t>(rid.value()), flag(call.args, "wholeBody"));
  }

  // A key that is missing, null or not a boolean counts as false.
  static bool flag(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  }

  // Starts the thread for a stored request and waits for its head. An id can be sent once: a
  // second send finds no configuration and answers that the id is unknown.
  Result<Json> send_request(std::uint64_t id, bool whole_body_asked) {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return make_error(kCancelled);
      auto it = entries_.find(id);
      if (it == entries_.end() || !it->second.config) return make_error(unknown(static_cast<std::int64_t>(id)));
      if (it->second.cancelled) {
        entries_.erase(it);
        return make_error(kCancelled);
      }
      t = std::make_shared<Transfer>();
      t->stall_limit = limits_.stall;
      // Stored before the wait below, so that cancel can reach the running transfer through the
      // same id.
      it->second.transfer = t;
      ++live_threads_;
      std::thread([this, t, cfg = std::move(*it->second.config)]() mutable {
        perform(*t, std::move(cfg), &allow_, pool_);
        std::lock_guard done(mu_);
        --live_threads_;
        threads_cv_.notify_all();
      }).detach();
      // A moved-from optional still counts as filled, so it is emptied explicitly to mark the
      // request as sent.
      it->second.config.reset();
    }

    std::unique_lock wait(t->mu);
    t->cv.wait(wait, [&] { return t->head_ready || t->error || t->cancelled; });
    // An error that came after the head does not fail the send; read_body reports it once the
    // pieces received are used up.
    bool ok = t->head_ready && !t->cancelled;
    std::string error = t->cancelled ? kCancelled : t->error.value_or("");
    ResponseHead head = ok ? t->head : ResponseHead{};
    std::optional<Json::binary_t> whole_body;
    if (ok && whole_body_asked) {
      // The rest of a small answer is usually a moment behind its head.
      t->cv.wait_for(wait, kWholeBodyWait, [&] {
        // Past the limit the body cannot come with the head any more, so waiting longer would gain
        // nothing.
        return t->finished || t->error || t->cancelled || t->buffered > kWholeBodyLimit;
      });
      // If the body is not complete or too large, the chunks stay untouched for read_body.
      if (t->finished && !t->error && !t->cancelled && t->buffered <= kWholeBodyLimit) {
        whole_body.emplace();
        whole_body->reserve(t->buffered);
        for (const Bytes& piece : t->chunks) whole_body->insert(whole_body->end(), piece.begin(), piece.end());
        t->chunks.clear();
        t->buffered = 0;
      }
    }
    wait.unlock();

    std::lock_guard lock(mu_);
    entries_.erase(id);  // the request id is spent; the response gets its own
    if (!ok) {
      t->cancel();
      return make_error(error);
    }
    // With the whole body in the answer this id is not filed, so a read_body on it would find
    // nothing.
    std::uint64_t response_id = next_id_++;
    // A body handed over with the head leaves nothing to read.
    if (!whole_body) entries_[response_id].transfer = t;
    Json headers = Json::array();
    for (auto& [name, value] : head.headers) headers.push_back(Json::array({name, value}));
    Json answer{{"status", head.status},
                {"statusText", head.status_text},
                {"url", head.url},
                {"headers", std::move(headers)},
                {"rid", response_id}};
    if (whole_body) answer["body"] = Json::binary(std::move(*whole_body));
    return answer;
  }

  // Answers with one piece of the body plus a closing byte: 1 if nothing follows, 0 if there may
  // be more. A body "hello" that is all in comes as six bytes, the last one 1. When no bytes are
  // left and the transfer has finished, the answer is the single byte 1.
  Result<Json> read_body(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    auto t = transfer(rid.value());
    if (!t) return make_error(unknown(rid.value()));

    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return !t->chunks.empty() || t->finished || t->error || t->cancelled; });
    if (!t->chunks.empty()) {
      Json::binary_t piece;
      piece.reserve(std::min(t->buffered, kBufferedLimit) + 1);
      // Chunks are not split: with 8 KiB of room left, a 16 KiB chunk waits for the next call.
      while (!t->chunks.empty() && piece.size() + t->chunks.front().size() <= kBufferedLimit) {
        Bytes& front = t->chunks.front();
        piece.insert(piece.end(), front.begin(), front.end());
        t->buffered -= front.size();
        t->chunks.pop_front();
      }
      if (piece.empty()) {  // one chunk larger than the limit (not produced by libcurl)
        Bytes& front = t->chunks.front();
        piece.insert(piece.end(), front.begin(), front.end());
        t->buffered -= front.size();
        t->chunks.pop_front();
      }
      t->cv.notify_all();
      // A body that is all in says so with its last piece: the reader does
      // not spend a round trip to learn that nothing follows.
      const bool last = t->chunks.empty() && t->finished && !t->error && !t->cancelled;
      piece.push_back(last ? 1 : 0);
      // release takes mu_ and then this lock again through cancel(), so it has to be free by then.
      lock.unlock();
      if (last) release(rid.value());
      return Json::binary(std::move(piece));
    }
    // Reached only with no chunks left, so whatever arrived before a failure has been read before
    // the error is reported.
    bool ended = t->finished && !t->cancelled;
    std::string error = t->cancelled ? kCancelled : t->error.value_or("");
    lock.unlock();
    release(rid.value());
    if (!ended) return make_error(error);
    return Json::binary(std::vector<std::uint8_t>{1});
  }

  // Answers null for an unknown id as well, so a cancel that comes too late is no error. The entry
  // itself stays in the table for send_request to find and remove.
  Result<Json> cancel(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    std::lock_guard lock(mu_);
    auto it = entries_.find(static_cast<std::uint64_t>(rid.value()));
    if (it == entries_.end()) return Json(nullptr);
    if (it->second.transfer) {
      it->second.transfer->cancel();  // the waiting send answers "Request cancelled"
    } else {
      it->second.cancelled = true;  // a later send answers "Request cancelled"
    }
    return Json(nullptr);
  }

  // Drops the response and whatever has not been read; calling it again for the same id does
  // nothing.
  Result<Json> cancel_body(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    release(rid.value());
    return Json(nullptr);
  }

 private:
  struct Entry {
    std::optional<RequestConfig> config;  // fetched, not yet sent
    std::shared_ptr<Transfer> transfer;   // sent
    bool cancelled = false;
  };

  // A negative id matches no entry, because it becomes a huge unsigned number; converted back
  // here, it appears in the message as the caller wrote it.
  static std::string unknown(std::int64_t rid) { return "unknown resource id: " + std::to_string(rid); }

  // Returns a reference of its own, so the transfer outlives its entry if another call releases
  // the id meanwhile.
  std::shared_ptr<Transfer> transfer(std::int64_t rid) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(static_cast<std::uint64_t>(rid));
    return it == entries_.end() ? nullptr : it->second.transfer;
  }

  void release(std::int64_t rid) {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(static_cast<std::uint64_t>(rid));
      if (it == entries_.end()) return;
      t = std::move(it->second.transfer);
      entries_.erase(it);
    }
    // Also needed to wake an on_body waiting for room: with the entry gone no reader would come,
    // and shutdown could no longer find the transfer to cancel it.
    if (t) t->cancel();  // stops the transfer thread if it is still running
  }

  AllowList allow_;
  const TransferLimits limits_;
  HandlePool pool_;
  std::mutex mu_;
  bool stopping_ = false;
  std::condition_variable threads_cv_;
  // The detached threads still running. They use the allow-list, the pool and mu_ of this object,
  // so it must not be destroyed before the count is zero.
  std::size_t live_threads_ = 0;
  // Requests and responses share this counter and it only goes up, so an old id does not come to
  // mean something new.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::set<std::shared_ptr<Transfer>> host_transfers_;  // the host's own GETs in flight
};

}  // namespace

std::shared_ptr<HttpService> register_http_service(CommandRegistry& registry, ServiceContext& ctx,
                                                   AllowList allow, TransferLimits limits) {
  (void)ctx;
  static std::once_flag curl_init;
  // libcurl's global setup should happen once per process and before its other calls, however many
  // times the service is registered.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto service = std::make_shared<HttpTransfers>(std::move(allow), limits);
  // Turns a member function into a handler that shares ownership of the service, which therefore
  // lives as long as any handler does. Exceptions, from JSON access or memory for instance, become
  // error answers instead of leaving the handler.
  auto bind = [&](Result<Json> (HttpTransfers::*op)(const Call&)) -> Handler {
    return [service, op](const Call& call) -> Result<Json> {
      try {
        return ((*service).*op)(call);
      } catch (const std::exception& e) {
        return make_error(e.what());
      }
    };
  };
  registry.begin_service("http");
  registry.add("http.fetch", bind(&HttpTransfers::fetch));
  registry.add("http.send", bind(&HttpTransfers::send));
  registry.add("http.read_body", bind(&HttpTransfers::read_body));
  registry.add("http.cancel", bind(&HttpTransfers::cancel));
  registry.add("http.cancel_body", bind(&HttpTransfers::cancel_body));
  return service;
}

std::shared_ptr<HttpService> register_http_service(CommandRegistry& registry, ServiceContext& ctx) {
  return register_http_service(registry, ctx, default_allow_list(build::kSupabaseUrl));
}

}  // namespace harmonela
