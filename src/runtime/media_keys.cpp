#include "runtime/media_keys.hpp"

#include <string>

namespace harmonela {

std::string_view media_key_event(MediaKey key) {
  switch (key) {
    case MediaKey::PlayPause:
      return "media-play-pause";
    case MediaKey::Next:
      return "media-next";
    case MediaKey::Previous:
      return "media-prev";
  }
  return {};
}

bool MediaKeyHandler::handle(const MediaKeyInput& input) {
  std::atomic<bool>& held = held_[static_cast<std::size_t>(input.key)];
  if (!input.pressed) return held.exchange(false);
  // A repeat of a held key stays ours even when a modifier joined meanwhile;
  // a fresh press with a modifier is not ours at all.
  if (input.modifiers && !held.load()) return false;
  if (held.exchange(true)) return true;
  emit_(media_key_event(input.key));
  return true;
}

MediaKeyHandler::Emit emit_through(EventHub& hub) {
  return [&hub](std::string_view event) { hub.emit(std::string(event), Json(nullptr)); };
}

}  // namespace harmonela
