/*
 * Decides whether a URL may be contacted by comparing its scheme, host and port with a list of
 * patterns. libcurl's parser splits the URL, and the parts are lower-cased and checked for plain
 * form before any comparison, so patterns and URLs meet in the same shape. Both sides always carry
 * a port, the scheme's default when none is written. The default list is built from fixed patterns
 * plus the backend's own origin if they do not cover it.
 */
#include "services/http/allow_list.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace harmonela {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The unsigned char parameter matters: tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A DNS name or dotted IPv4 address: letters, digits, hyphens, non-empty
// labels. Rejects IPv6 literals, percent-escapes, trailing dots and anything
// an IDN conversion could turn into another name.
bool plain_host(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  // Starting from '.' treats the beginning like a label boundary; two dots in a row mean an empty
  // label, so "a..b" fails. Capitals fail too, so callers lower-case first.
  char prev = '.';
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool host_matches(const std::string& pattern, const std::string& host) {
  if (pattern.rfind("*.", 0) == 0) {
    // The suffix keeps its dot: "*.example.com" accepts "a.example.com" but neither "example.com",
    // which is too short, nor "myexample.com".
    std::string_view suffix(pattern.data() + 1, pattern.size() - 1);  // ".example.com"
    return host.size() > suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return host == pattern;
}

}  // namespace

Result<UrlParts> parse_url_parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return make_error("out of memory");
  // With no flags libcurl does not guess a missing scheme, so "example.com/x" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return make_error("invalid url: " + url);

  // Copies the text out and frees libcurl's string, whatever the result. The code is returned
  // because some callers expect a particular "not present" answer.
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(u.get(), which, &text, flags);
    if (rc == CURLUE_OK && text) out = text;
    curl_free(text);
    return rc;
  };

  UrlParts parts;
  std::string ignored, port;
  if (part(CURLUPART_SCHEME, 0, parts.scheme) != CURLUE_OK) return make_error("invalid url: " + url);
  parts.scheme = lower(parts.scheme);
  if (parts.scheme != "http" && parts.scheme != "https") return make_error("invalid url: " + url);
  // Credentials in a URL are never needed here and only serve to disguise
  // which host is really contacted.
  if (part(CURLUPART_USER, 0, ignored) != CURLUE_NO_USER ||
      part(CURLUPART_PASSWORD, 0, ignored) != CURLUE_NO_PASSWORD ||
      part(CURLUPART_OPTIONS, 0, ignored) != CURLUE_NO_OPTIONS)
    return make_error("invalid url: " + url);
  if (part(CURLUPART_HOST, 0, parts.host) != CURLUE_OK) return make_error("invalid url: " + url);
  parts.host = lower(parts.host);
  if (!plain_host(parts.host)) return make_error("invalid url: " + url);
  if (part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) != CURLUE_OK)
    return make_error("invalid url: " + url);
  unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
  if (n == 0 || n > 65535) return make_error("invalid url: " + url);
  parts.port = static_cast<std::uint16_t>(n);
  return parts;
}

Result<void> AllowList::add(std::string_view pattern) {
  auto fail = [&] { return make_error("invalid url pattern: " + std::string(pattern)); };
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return fail();
  UrlPattern p;
  p.scheme = lower(std::string(pattern.substr(0, sep)));
  if (p.scheme != "http" && p.scheme != "https") return fail();
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/*") return fail();
  std::string_view authority = rest.substr(0, slash);
  p.port = default_port(p.scheme);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string digits(authority.substr(colon + 1));
    // At most five digits, so the conversion below cannot overflow or throw; 70000 gets through
    // here and fails the range check.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail();
    unsigned long n = std::stoul(digits);
    if (n == 0 || n > 65535) return fail();
    p.port = static_cast<std::uint16_t>(n);
    authority = authority.substr(0, colon);
  }
  p.host = lower(std::string(authority));
  std::string_view bare = p.host;
  // The wildcard is taken off just for this check, so a second one, as in "*.*.com", is refused,
  // as is "*." with nothing behind it.
  if (bare.rfind("*.", 0) == 0) bare.remove_prefix(2);
  if (!plain_host(bare)) return fail();
  patterns_.push_back(std::move(p));
  return {};
}

bool AllowList::allows(const std::string& url) const {
  auto parts = parse_url_parts(url);
  // A URL that cannot be parsed counts as not allowed.
  if (!parts) return false;
  const UrlParts& u = parts.value();
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const UrlPattern& p) {
    return p.scheme == u.scheme && p.port == u.port && host_matches(p.host, u.host);
  });
}

Result<void> AllowList::check(const std::string& url) const {
  if (allows(url)) return {};
  return make_error("url not allowed on the configured scope: " + url);
}

AllowList default_allow_list(const std::string& backend_url) {
  AllowList list;
  for (const char* p : {"http://127.0.0.1:54321/*", "https://*.supabase.co/*", "https://*.supabase.in/*",
                        "https://*.googlevideo.com/*", "https://github.com/*",
                        "https://objects.githubusercontent.com/*",
                        "https://release-assets.githubusercontent.com/*"})
    (void)list.add(p);
  // A self-hosted or custom-domain backend is reachable at its own origin.
  if (!list.allows(backend_url)) {
    if (auto parts = parse_url_parts(backend_url)) {
      const UrlParts& u = parts.value();
      (void)list.add(u.scheme + "://" + u.host + ":" + std::to_string(u.port) + "/*");
    }
  }
  return list;
}

}  // namespace harmonela
