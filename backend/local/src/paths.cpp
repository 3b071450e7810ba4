/*
 * Turns a decoded object address into a bucket name and a relative path, and picks a content type
 * from a path's ending; both are plain text functions that share no state.
 */
#include "paths.hpp"

#include <vector>

namespace hb {

std::optional<ObjectPath> parse_object_path(std::string_view decoded) {
  std::vector<std::string> segments;
  size_t start = 0;
  // The bound is inclusive, so empty input or a trailing slash still yields one last empty
  // segment, which is dropped.
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view seg = decoded.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    for (char c : seg)
      if (c == '\0' || c == '\\') return std::nullopt;
    segments.emplace_back(seg);
  }
  // "a/./b//c" gives bucket "a" and path "b/c", while "a/" leaves one segment and is refused.
  if (segments.size() < 2) return std::nullopt;
  ObjectPath out;
  out.bucket = segments[0];
  for (size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) out.path += '/';
    out.path += segments[i];
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  // The comparison is case-sensitive, so "x.PNG" falls through to application/octet-stream.
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".json")) return "application/json";
  if (ends(".tar.gz") || ends(".tgz") || ends(".gz")) return "application/gzip";
  if (ends(".sig") || ends(".txt") || ends(".minisig")) return "text/plain; charset=utf-8";
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace hb
