/*
 * Parses the arguments of now_playing.update and passes the state to the sink, or returns the
 * parse error.
 */
#include "services/now_playing/now_playing_service.hpp"

namespace harmonela {

void register_now_playing_service(CommandRegistry& registry, NowPlayingSink sink) {
  registry.begin_service("now_playing");
  registry.add("now_playing.update", [sink = std::move(sink)](const Call& call) -> Result<Json> {
    auto state = parse_now_playing(call.args);
    if (!state) return state.error();
    // With an empty sink the state is dropped and the call still succeeds.
    if (sink) sink(std::move(state).value());
    return Json(nullptr);
  });
}

}  // namespace harmonela
