#pragma once
#include "lib/context.hpp"
#include "runtime/registry.hpp"

namespace harmonela {

// Application identity queries (version, name, identifier …).
void register_app_service(CommandRegistry& registry, const AppIdentity& identity,
                          const std::string& framework_version);

}  // namespace harmonela
