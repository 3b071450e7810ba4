#pragma once
// What a press or release of a media key does, apart from how the platform
// captures it: holding a key gives one event, and a new event needs a release
// first (the system repeats a held key as further presses). The capture hands
// every press and release of a captured key to `handle`, on any one thread.
#include <array>
#include <atomic>
#include <functional>
#include <string_view>

#include "runtime/events.hpp"

namespace harmonela {

enum class MediaKey { PlayPause, Next, Previous };

inline constexpr std::array<MediaKey, 3> kMediaKeys{MediaKey::PlayPause, MediaKey::Next, MediaKey::Previous};

// The interface event of each key (payload null).
std::string_view media_key_event(MediaKey key);

struct MediaKeyInput {
  MediaKey key;
  bool pressed = true;      // false: released
  bool modifiers = false;  // Shift, Control, Alt, Super… held with it (lock states do not count)
};

class MediaKeyHandler {
 public:
  using Emit = std::function<void(std::string_view event)>;

  explicit MediaKeyHandler(Emit emit) : emit_(std::move(emit)) {}

  // True when the key is taken here; false when it passes on to the other
  // programs (a press with a modifier is someone else's shortcut, and so is
  // the release of such a press).
  bool handle(const MediaKeyInput& input);

 private:
  Emit emit_;
  // One flag per key: true from a press that emitted until that key's release.
  std::array<std::atomic<bool>, kMediaKeys.size()> held_{};
};

// Emits a key's event with payload null to every listener of that name.
MediaKeyHandler::Emit emit_through(EventHub& hub);

}  // namespace harmonela
