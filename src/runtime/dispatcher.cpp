#include "runtime/dispatcher.hpp"

#include <exception>

namespace harmonela {

void Dispatcher::dispatch(Call call, Reply reply) {
  // A caller without permissions learns nothing, not even which commands exist.
  if (auto origin = permissions_.check_origin(call); !origin) {
    reply(origin.error());
    return;
  }
  const Handler* handler = registry_.find(call.command);
  if (!handler) {
    reply(make_error("unknown command " + call.command));
    return;
  }
  if (auto allowed = permissions_.check(call); !allowed) {
    reply(allowed.error());
    return;
  }
  pool_.submit([handler, call = std::move(call), reply = std::move(reply)]() mutable {
    Result<Json> result = make_error("internal error");
    try {
      result = (*handler)(call);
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

}  // namespace harmonela
