#pragma once
// The one gate for file-system paths coming from the interface: a path is
// normalised (".", "..", repeated separators), the links of its existing part
// are resolved, and the result must be equal to or below one of the roots.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace harmonela {

class FsScope {
 public:
  explicit FsScope(std::vector<std::filesystem::path> roots);

  // The checked path (absolute, normalised, links of the existing part
  // resolved), or the error "forbidden path: " + path.
  Result<std::filesystem::path> check(const std::string& path) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace harmonela
