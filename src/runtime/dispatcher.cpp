/*
 * Decodes a call's message, checks its permissions and runs its handler as one pool task, so a
 * call ends in a single reply whether it succeeds, is refused or throws.
 */
#include "runtime/dispatcher.hpp"

#include <exception>

#include "runtime/bridge_codec.hpp"

namespace harmonela {

// The task keeps a bare `this`, so the dispatcher must outlive the queued tasks; message, origin
// and callbacks are moved in and owned by it.
void Dispatcher::dispatch(std::string message, CallOrigin origin, OpenChannel open_channel, Reply reply) {
  pool_.submit([this, message = std::move(message), origin = std::move(origin),
                open_channel = std::move(open_channel), reply = std::move(reply)]() mutable {
    Result<Json> result = make_error("internal error");
    try {
      result = run(message, std::move(origin), open_channel);
    } catch (const std::exception& e) {
      // Handlers report failures as values; this only keeps a stray
      // exception from taking the host down.
      result = make_error(std::string("internal error: ") + e.what());
    } catch (...) {
      result = make_error("internal error");
    }
    reply(std::move(result));
  });
}

Result<Json> Dispatcher::run(const std::string& message, CallOrigin origin, const OpenChannel& open_channel) const {
  auto request = decode_request(message);
  if (!request) return request.error();
  Call call;
  call.command = std::move(request.value().command);
  call.args = std::move(request.value().args);
  call.origin = std::move(origin);
  // A caller without permissions learns nothing, not even which commands exist.
  if (auto allowed = permissions_.check_origin(call); !allowed) return allowed.error();
  const Handler* handler = registry_.find(call.command);
  if (!handler) return make_error("unknown command " + call.command);
  if (auto allowed = permissions_.check(call); !allowed) return allowed.error();
  // Opened only after both permission checks, so a refused call never opens a channel; without an
  // id or an opener, call.channel keeps its default.
  if (request.value().channel && open_channel) call.channel = open_channel(*request.value().channel);
  return (*handler)(call);
}

}  // namespace harmonela
