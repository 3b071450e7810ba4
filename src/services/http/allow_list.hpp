#pragma once
// Which URLs the interface may reach through the HTTP service. A URL is
// matched on its parsed parts (scheme, host, port), never on its text, so
// that userinfo, odd ports or look-alike host names cannot slip through.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace harmonela {

struct UrlPattern {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; "*.example.com" for any subdomain
  std::uint16_t port;  // the only port accepted (the scheme's default when unwritten)
};

// The parts of a URL the allow-list looks at, as libcurl itself parses them.
struct UrlParts {
  std::string scheme;
  std::string host;  // lower case
  std::uint16_t port = 0;
};

// Parses an absolute http(s) URL. Fails on anything else, on userinfo and on
// hosts that are not plain DNS names or IPv4 addresses.
Result<UrlParts> parse_url_parts(const std::string& url);

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::vector<UrlPattern> patterns) : patterns_(std::move(patterns)) {}

  // Accepts "scheme://host[:port]/*" with an optional "*." host prefix.
  Result<void> add(std::string_view pattern);

  bool allows(const std::string& url) const;
  // Ok, or the error "url not allowed on the configured scope: " + url.
  Result<void> check(const std::string& url) const;

  const std::vector<UrlPattern>& patterns() const { return patterns_; }

 private:
  std::vector<UrlPattern> patterns_;
};

// The application's allow-list: the local backend instance, the backend
// service's domains (and the configured backend's own origin), YouTube's media
// hosts and the code-hosting service's release downloads.
AllowList default_allow_list(const std::string& backend_url);

}  // namespace harmonela
