#pragma once
// Network access for the interface: fetch builds a request, send performs it
// and answers once the response head is in, read_body streams the body in
// pieces. Only URLs on the allow-list are reached, also along redirects.
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/http/allow_list.hpp"

namespace harmonela {

// Registers http.fetch, http.send, http.read_body, http.cancel and
// http.cancel_body with the application's allow-list.
void register_http_service(CommandRegistry& registry, ServiceContext& ctx);

// Same, with the given allow-list (tests reach a loopback server with it).
void register_http_service(CommandRegistry& registry, ServiceContext& ctx, AllowList allow);

}  // namespace harmonela
