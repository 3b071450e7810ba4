#pragma once
// What the interface may call. Only the window `main` showing the
// application's own content gets anything; every other caller, and every
// operation not listed, is refused before any service sees the call.
#include <set>
#include <string>
#include <string_view>

#include "runtime/registry.hpp"

namespace harmonela {

class PermissionSet {
 public:
  // The granted operations of this application.
  static PermissionSet application();

  PermissionSet(std::string window_label, std::set<std::string, std::less<>> granted);

  // Ok when the caller may call anything at all (window and content).
  Result<void> check_origin(const Call& call) const;
  // Ok, or the permission error text.
  Result<void> check(const Call& call) const;

  bool grants(std::string_view command) const { return granted_.count(command) > 0; }

 private:
  std::string window_label_;
  std::set<std::string, std::less<>> granted_;
};

}  // namespace harmonela
