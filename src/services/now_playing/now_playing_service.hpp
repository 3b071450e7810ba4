#pragma once
#include <functional>

#include "runtime/now_playing.hpp"
#include "runtime/registry.hpp"

namespace harmonela {

// Where the reported state goes: the desktop's media controls, when the
// platform publishes them.
using NowPlayingSink = std::function<void(NowPlaying)>;

// The player's state for the desktop's media controls (now_playing.update).
void register_now_playing_service(CommandRegistry& registry, NowPlayingSink sink);

}  // namespace harmonela
