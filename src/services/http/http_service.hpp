#pragma once
// Network access for the interface: fetch builds a request, send performs it
// and answers once the response head is in, read_body streams the body in
// pieces. Only URLs on the allow-list are reached, also along redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  virtual Result<HostGetAnswer> get(const std::string& url, const HostGetLimits& limits) = 0;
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
