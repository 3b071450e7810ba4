/*
 * Feeds sequences of key presses and releases to MediaKeyHandler and checks both of its results:
 * the return value, which says whether the key was kept, and the events it emits. The sequences in
 * cases() pin down a hold state for each key: the first plain press emits and starts the hold,
 * repeats are kept silently, and the release ends it. A second test replaces the recording
 * callback with the event hub.
 */
#include "runtime/media_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using harmonela::EventHub;
using harmonela::Json;
using harmonela::MediaKey;
using harmonela::MediaKeyHandler;
using harmonela::MediaKeyInput;

namespace {

constexpr MediaKey kPlay = MediaKey::PlayPause;
constexpr MediaKey kNext = MediaKey::Next;
constexpr MediaKey kPrev = MediaKey::Previous;

struct Step {
  MediaKey key;
  bool pressed;
  bool modifiers;
  bool taken;  // expected: the key stays with us rather than passing on
};

// These read as a script in the table; taken defaults to true because a plain press is kept, and
// so is the release that follows it.
Step press(MediaKey k, bool taken = true) { return {k, true, false, taken}; }
Step release(MediaKey k, bool taken = true) { return {k, false, false, taken}; }
Step press_with_modifier(MediaKey k, bool taken) { return {k, true, true, taken}; }
Step release_with_modifier(MediaKey k, bool taken) { return {k, false, true, taken}; }

// The events are listed for the whole sequence, while what happens to the key is expected step by
// step.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"three presses give three events",
       {press(kPlay), release(kPlay), press(kPlay), release(kPlay), press(kPlay), release(kPlay)},
       {"media-play-pause", "media-play-pause", "media-play-pause"}},
      {"each key has its own event",
       {press(kPlay), release(kPlay), press(kNext), release(kNext), press(kPrev), release(kPrev)},
       {"media-play-pause", "media-next", "media-prev"}},
      {"a held key repeating gives one event; after the release a press gives another",
       {press(kNext), press(kNext), press(kNext), press(kNext), release(kNext), press(kNext), press(kNext),
        release(kNext)},
       {"media-next", "media-next"}},
      {"a key pressed while another is held has its own flag",
       {press(kNext), press(kNext), press(kPrev), press(kNext), release(kPrev), press(kNext), release(kNext)},
       {"media-next", "media-prev"}},
      {"releasing one key does not free another that is still held",
       {press(kPlay), press(kPrev), release(kPrev), press(kPlay), press(kPrev)},
       {"media-play-pause", "media-prev", "media-prev"}},
      {"a press with a modifier passes on, and so does its release",
       {press_with_modifier(kPlay, false), release_with_modifier(kPlay, false), press(kPlay)},
       {"media-play-pause"}},
      {"a modifier pressed while a key is held does not end the hold",
       {press(kNext), press_with_modifier(kNext, true), release_with_modifier(kNext, true), press(kNext)},
       {"media-next", "media-next"}},
      {"a release without a press (held since before start) passes on",
       {release(kPrev, false), press(kPrev), release(kPrev)},
       {"media-prev"}},
  };
  return all;
}

TEST(MediaKeyHandler, PressAndReleaseSequences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    // A new handler for each case, so a key left held at the end of one sequence cannot swallow a
    // press in the next. The name arrives as a view and is copied into the vector.
    MediaKeyHandler handler([&events](std::string_view e) { events.emplace_back(e); });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(handler.handle(MediaKeyInput{s.key, s.pressed, s.modifiers}), s.taken) << "step " << i;
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST(MediaKeyHandler, EmitsThroughTheEventHubWithANullPayloadToThatEventsListeners) {
  EventHub hub;
  std::vector<Json> pushed;
  hub.set_push([&pushed](Json m) { pushed.push_back(std::move(m)); });
  auto next_listener = hub.listen("media-next");
  // A listener for another event: the single push expected below shows that it is left out.
  hub.listen("media-play-pause");

  MediaKeyHandler handler(harmonela::emit_through(hub));
  handler.handle({kNext, true, false});

  ASSERT_EQ(pushed.size(), 1u);
  // The id is the one listen() returned, which ties the message to its listener.
  EXPECT_EQ(pushed[0], (Json{{"t", "e"}, {"event", "media-next"}, {"id", next_listener}, {"payload", nullptr}}));
}

}  // namespace
