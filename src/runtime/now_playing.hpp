#pragma once
// What the desktop's media controls show and what they ask for, apart from
// how the platform publishes them. The interface reports the player's state
// (`now_playing.update`); the desktop's commands reach the interface as host
// events, the same ones the media keys send where one exists.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/events.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace harmonela {

enum class PlaybackStatus { Stopped, Paused, Playing };

struct NowPlaying {
  std::string track;  // the song's id; empty without a song
  std::string title;
  std::string artist;
  std::string art_url;  // empty: no artwork
  double length = 0;    // seconds; 0 while unknown
  double position = 0;  // seconds
  PlaybackStatus status = PlaybackStatus::Stopped;
  bool can_go_next = false;
  bool can_go_previous = false;
};

// Longest title or artist shown, in bytes; longer texts are cut at a
// character boundary.
inline constexpr std::size_t kNowPlayingTextLimit = 512;

// The state as the interface reports it ({track, title, artist, artUrl,
// length, position, status, canGoNext, canGoPrevious}). The values come from
// the page, and so from the backend and YouTube: artwork is only an https
// address of YouTube's image host, the track a song id, texts valid UTF-8
// and cut to their limit, numbers finite and not negative.
Result<NowPlaying> parse_now_playing(const Json& args);

// What the desktop asked for.
enum class MediaCommand { PlayPause, Play, Pause, Next, Previous, SeekTo };

struct MediaRequest {
  MediaCommand command;
  double seconds = 0;  // SeekTo: the position to go to
};

// The interface event of a request: "media-play-pause", "media-play",
// "media-pause", "media-next", "media-prev" (payload null) and "media-seek"
// (payload: the position in seconds).
std::string_view media_request_event(MediaCommand command);
void emit_media_request(EventHub& hub, const MediaRequest& request);

// The player as the desktop sees it between two reports: while playing, the
// position moves on with the clock.
class NowPlayingClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a report. True when it moved the position in a way playback alone
  // would not (a seek from the window, say): the desktop is told so.
  bool report(NowPlaying state, Clock::time_point now);

  // The position now, in seconds, within the song's length when it is known.
  double position(Clock::time_point now) const;

  // What a seek by `offset` seconds from the position now asks for: a
  // position, or a step to the next song when it goes past the end (at the
  // start at the most). None without a song.
  std::optional<MediaRequest> seek_by(double offset, Clock::time_point now) const;
  // What a move to `seconds` in track `track` asks for: none when that is
  // not the song shown (a stale request) or lies outside it.
  std::optional<MediaRequest> set_position(std::string_view track, double seconds) const;

  // A seek asked for: the position is there from now on, until the next
  // report says otherwise.
  void seeked(double seconds, Clock::time_point now);

  const NowPlaying& state() const { return state_; }

 private:
  NowPlaying state_;
  Clock::time_point at_{};
};

}  // namespace harmonela
