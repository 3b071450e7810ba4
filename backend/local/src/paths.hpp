// Object addresses of the public storage endpoint: "<bucket>/<path>" split and
// normalised so that a request can never name a file outside its bucket folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hb {

struct ObjectPath {
  std::string bucket;
  std::string path;  // relative, '/'-separated, no "." or ".." segments
};

// `decoded` is the percent-decoded remainder of the address after
// "object/public/". Empty and "." segments are dropped; "..", NUL bytes,
// backslashes and a missing object name are refused.
std::optional<ObjectPath> parse_object_path(std::string_view decoded);

// Content type by file extension (the few kinds a release bucket holds).
std::string content_type_for(std::string_view path);

}  // namespace hb
