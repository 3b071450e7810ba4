#pragma once
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"

namespace harmonela {

// event.listen / event.unlisten / event.emit / event.emit_to over the EventHub.
void register_events_service(CommandRegistry& registry, ServiceContext& ctx);

}  // namespace harmonela
