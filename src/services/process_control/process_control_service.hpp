#pragma once
#include <functional>

#include "runtime/registry.hpp"

namespace harmonela {

struct ProcessControl {
  std::function<void(int code)> exit;  // ends the application
  std::function<void()> restart;       // ends it and starts it again
};

void register_process_control_service(CommandRegistry& registry, ProcessControl control);

}  // namespace harmonela
