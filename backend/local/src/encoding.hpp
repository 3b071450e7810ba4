// Compression of answers, as the hosted backend's front does it: JSON bodies
// of some size go out gzip-encoded to a client that accepts gzip.
#pragma once

#include <optional>
#include <string>

namespace hb {

// Whether an Accept-Encoding header value admits gzip (a "gzip" or "*" coding
// whose q-value is not 0).
bool accepts_gzip(const std::string &accept_encoding);

// The gzip form of `body` (RFC 1952), or nothing if zlib fails.
std::optional<std::string> gzip_encode(const std::string &body, int level = 1);

// Bodies below this size go out as they are: compressing them saves nothing.
inline constexpr std::size_t kCompressFrom = 1024;

}  // namespace hb
