#pragma once
#include <filesystem>
#include <functional>

#include "runtime/registry.hpp"
#include "runtime/result.hpp"

namespace harmonela {

struct ProcessControl {
  std::function<void(int code)> exit;  // ends the application
  std::function<void()> restart;       // ends it and starts it again
};

void register_process_control_service(CommandRegistry& registry, ProcessControl control);

// The path the executable was started from, read through `self_link` (the
// kernel's link to the running image). Read it once, at start: an update
// replaces the file at that path, and from then on the link leads only to
// the old image, deleted but still running. A restart starts the path, which
// names the new program.
Result<std::filesystem::path> installed_executable(const std::filesystem::path& self_link = "/proc/self/exe");

}  // namespace harmonela
