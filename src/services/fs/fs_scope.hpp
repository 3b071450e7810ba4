#pragma once
// The one gate for file-system paths coming from the interface: a path is
// normalised (".", "..", repeated separators), the links of its existing part
// are resolved, and the result must be equal to or below one of the roots and
// must not reach into a fenced directory.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace harmonela {

class FsScope {
 public:
  // `fenced`: directories inside the roots that no path may reach, neither
  // the directory itself nor anything below it (the installed tools: a page
  // that could write there could make the process service run its program).
  explicit FsScope(std::vector<std::filesystem::path> roots,
                   std::vector<std::filesystem::path> fenced = {});

  // What a call does with the path.
  enum class Reach {
    kPath,  // reads, writes or creates at the path itself
    kTree,  // removes or moves what is there together with everything below
            // it: a path holding a fenced directory is refused too, or moving
            // a parent away and another into its place would swap the tools
  };

  // The checked path (absolute, normalised, links of the existing part
  // resolved), or the error "forbidden path: " + path.
  Result<std::filesystem::path> check(const std::string& path, Reach reach = Reach::kPath) const;

  // Like check(), but a link in the last place is the entry itself, not what
  // it points to (removing, renaming or lstat-ing a link acts on the link);
  // the directory holding it is checked in full.
  Result<std::filesystem::path> check_entry(const std::string& path, Reach reach = Reach::kPath) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  Result<std::filesystem::path> admit(std::string resolved, const std::string& given, Reach reach) const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> fenced_;
};

}  // namespace harmonela
