#pragma once
// Network access for the interface: fetch builds a request, send performs it
// and answers once the response head is in, read_body streams the body in
// pieces. Only URLs on the allow-list are reached, also along redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/http/allow_list.hpp"

namespace harmonela {

// A transfer that receives nothing for this long fails (a server that sent
// its head and then went silent would otherwise hold the request, and the
// application's end, forever). Time the page spends not reading a full
// buffer does not count: the transfer waits for the reader then.
inline constexpr std::chrono::milliseconds kTransferStallLimit = std::chrono::seconds(30);

struct TransferLimits {
  std::chrono::milliseconds stall = kTransferStallLimit;
};

// The standard reason phrase of a status code ("Not Found" for 404), empty
// for a code without one. HTTP/2 carries no phrase of its own.
const char* reason_phrase(long status);

// Bounds of a GET made by the host for itself.
struct HostGetLimits {
  std::size_t max_body = 0;                    // a longer body is not read whole
  std::chrono::milliseconds overall{0};        // head and body together
};

// What a host GET sends besides the URL and what it reports as the body
// arrives (the update download shows its progress with these).
struct HostGetHooks {
  std::vector<std::pair<std::string, std::string>> headers;
  // Once a 200-299 head is in: the announced length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // After each piece of the body has been taken in.
  std::function<void(std::size_t length)> on_piece;
};

struct HostGetAnswer {
  long status = 0;
  std::vector<std::uint8_t> body;           // read only for a status 200-299
  std::optional<std::string> body_error;    // why the body could not be read whole
};

class HttpService {
 public:
  virtual ~HttpService() = default;
  // A GET of the host's own (the external tools' downloads), not the page's:
  // no allow-list, redirects followed, the same silence limit and the same
  // shutdown as the page's transfers, plus the given bounds. Fails when no
  // response head arrives (its text is the reason).
  virtual Result<HostGetAnswer> get(const std::string& url, const HostGetLimits& limits,
                                    const HostGetHooks& hooks) = 0;
  Result<HostGetAnswer> get(const std::string& url, const HostGetLimits& limits) { return get(url, limits, {}); }
  // Cancels every request in flight (their callers get "Request cancelled"),
  // refuses later ones and returns once the transfers have stopped. Safe to
  // call more than once.
  virtual void shutdown() = 0;
};

// Registers http.fetch, http.send, http.read_body, http.cancel and
// http.cancel_body with the application's allow-list. Keep the answer to
// call shutdown() when the application ends.
std::shared_ptr<HttpService> register_http_service(CommandRegistry& registry, ServiceContext& ctx);

// Same, with the given allow-list and limits (tests reach a loopback server
// with them).
std::shared_ptr<HttpService> register_http_service(CommandRegistry& registry, ServiceContext& ctx,
                                                   AllowList allow, TransferLimits limits = {});

}  // namespace harmonela
