/*
 * Reads the running program's path from a symbolic link, and registers exit and restart commands
 * that forward to callbacks supplied by the caller.
 */
#include "services/process_control/process_control_service.hpp"

#include <string_view>
#include <system_error>

namespace harmonela {

Result<std::filesystem::path> installed_executable(const std::filesystem::path& self_link) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(self_link, ec);
  if (ec) return make_error("cannot read " + self_link.string() + ": " + ec.message());
  // The kernel marks a link to a removed or replaced file this way; the path
  // then no longer names the running program.
  static constexpr std::string_view kGone = " (deleted)";
  const std::string& text = path.native();
  // The size test must come first: on a path shorter than the ten-character suffix the subtraction
  // would wrap around. "/opt/app" passes, "/opt/app (deleted)" is refused.
  if (!path.is_absolute() ||
      (text.size() >= kGone.size() && text.compare(text.size() - kGone.size(), kGone.size(), kGone) == 0))
    return make_error("the executable's file is gone: " + text);
  return path;
}

void register_process_control_service(CommandRegistry& registry, ProcessControl control) {
  registry.begin_service("process_control");
  // Each handler holds its own copy of `control`, so it stays usable after this function returns.
  registry.add("process_control.exit", [control](const Call& call) -> Result<Json> {
    int code = 0;
    // When arg_int yields no value the command still exits, with status 0.
    if (auto c = arg_int(call.args, "code"); c) code = static_cast<int>(c.value());
    control.exit(code);
    return Json(nullptr);
  });
  registry.add("process_control.restart", [control](const Call&) -> Result<Json> {
    control.restart();
    return Json(nullptr);
  });
}

}  // namespace harmonela
