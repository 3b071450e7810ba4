#include "services/process_control/process_control_service.hpp"

namespace harmonela {

void register_process_control_service(CommandRegistry& registry, ProcessControl control) {
  registry.begin_service("process_control");
  registry.add("process_control.exit", [control](const Call& call) -> Result<Json> {
    int code = 0;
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
