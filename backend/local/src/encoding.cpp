/*
 * Decides from an Accept-Encoding value whether gzip may be sent, and compresses a body in a
 * single zlib call. The header is split at commas, then at semicolons, using views into the
 * caller's string, so little is copied.
 */
#include "encoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace hb {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The q-value of one list element ("gzip;q=0.5"); 1 when absent, 0 when malformed.
double quality(std::string_view params) {
  // Parameters other than q are skipped, and the first q decides.
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
    std::string value(trim(param.substr(eq + 1)));
    char *end = nullptr;
    double q = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it can't use, so the end pointer has to reach the end of
    // the value: "0.5x" counts as malformed.
    if (value.empty() || end != value.c_str() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool accepts_gzip(const std::string &accept_encoding) {
  std::string_view rest(accept_encoding);
  std::optional<double> gzip, any;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : quality(item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip = q;
    else if (coding == "*") any = q;
  }
  // An explicit gzip entry beats the wildcard wherever it stands. "gzip;q=0, *" gives false, "br,
  // *;q=0.5" gives true, and an empty header gives false.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

std::optional<std::string> gzip_encode(const std::string &body, int level) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst case for these settings, so one call with Z_FINISH has room to
  // complete and no loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Whatever space is left over is subtracted to get the real length. deflateEnd comes before the
  // check of rc so that zlib's state is freed on failure too.
  std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace hb
