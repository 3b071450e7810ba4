/*
 * Turns the page's playback reports into checked state, and media requests into events for the
 * page. parse_now_playing builds a NowPlaying from JSON or fails at the first malformed field;
 * NowPlayingClock keeps the last report with the time given for it and extrapolates the position
 * from the two. seek_by and set_position only compute a request; the stored position changes when
 * report or seeked is called. The clock takes no lock, so callers must keep it to one thread at a
 * time.
 */
#include "runtime/now_playing.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/media_keys.hpp"

namespace harmonela {
namespace {

// The one host the song cards' thumbnails come from (the page's image policy
// allows no other).
constexpr std::string_view kArtworkPrefix = "https://i.ytimg.com/";
constexpr std::size_t kArtworkLimit = 2048;
constexpr std::size_t kTrackLimit = 64;
// A report this far from where playback alone would have brought the
// position is a seek; the page's clock ticks twice a second.
constexpr double kSeekTolerance = 1.0;

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), as the desktop's bus demands of every text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // The lead byte sets the length and narrows the second byte: E0 80 80 (overlong) fails as 80
    // is below A0, ED A0 80 (a surrogate) as A0 is above 9F. Bytes 80 to C1 and F5 up leave n at
    // 0.
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// Cuts at the last character boundary within the limit.
std::string cut(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte dropped, so a continuation byte there means a split character. "aé"
  // is 61 C3 A9: with limit 2, end backs from A9 to C3 and only "a" stays.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) >> 6) == 0x2) --end;
  s.resize(end);
  return s;
}

// A missing or null field reads as empty text. The UTF-8 check precedes the cut, which relies on
// whole characters; swapping control bytes for spaces keeps both length and encoding.
Result<std::string> text_arg(const Json& args, const char* key, std::size_t limit) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return make_error(std::string("now playing: ") + key + " is not a text");
  std::string s = it->get<std::string>();
  if (!valid_utf8(s))
    return make_error(std::string("now playing: ") + key + " is not valid UTF-8");
  // Line breaks and other controls would only garble a one-line label.
  std::replace_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return cut(std::move(s), limit);
}

Result<double> seconds_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return make_error(std::string("now playing: ") + key + " is not a number");
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return make_error(std::string("now playing: ") + key + " is out of range");
  return v;
}

Result<bool> flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return make_error(std::string("now playing: ") + key + " is not true or false");
  return it->get<bool>();
}

// The prefix ends in a slash, so a longer host name that starts the same way does not match.
bool artwork_allowed(std::string_view url) {
  if (url.size() > kArtworkLimit || url.substr(0, kArtworkPrefix.size()) != kArtworkPrefix) return false;
  // Printable ASCII only: the address as the page's image loader would fetch it.
  return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool track_allowed(std::string_view id) {
  return !id.empty() && id.size() <= kTrackLimit && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

Result<NowPlaying> parse_now_playing(const Json& args) {
  if (!args.is_object()) return make_error("now playing: the state is not an object");
  NowPlaying np;
  auto status = text_arg(args, "status", 16);
  if (!status) return status.error();
  if (status.value() == "playing") np.status = PlaybackStatus::Playing;
  else if (status.value() == "paused") np.status = PlaybackStatus::Paused;
  else if (status.value() == "stopped" || status.value().empty()) np.status = PlaybackStatus::Stopped;
  else return make_error("now playing: unknown status " + status.value());

  // One byte over the limit, so an ASCII id of 70 characters arrives as 65 and is refused, instead
  // of being shortened to 64 and taken for another song.
  auto track = text_arg(args, "track", kTrackLimit + 1);
  if (!track) return track.error();
  if (!track.value().empty() && !track_allowed(track.value())) return make_error("now playing: track is not a song id");
  np.track = std::move(track).value();
  // Without a song nothing else is shown.
  if (np.track.empty()) {
    // Overrides even a reported "playing"; the remaining fields are not read, so errors in them go
    // unreported.
    np.status = PlaybackStatus::Stopped;
    return np;
  }

  auto title = text_arg(args, "title", kNowPlayingTextLimit);
  if (!title) return title.error();
  auto artist = text_arg(args, "artist", kNowPlayingTextLimit);
  if (!artist) return artist.error();
  auto art = text_arg(args, "artUrl", kArtworkLimit + 1);
  if (!art) return art.error();
  auto length = seconds_arg(args, "length");
  if (!length) return length.error();
  auto position = seconds_arg(args, "position");
  if (!position) return position.error();
  auto next = flag_arg(args, "canGoNext");
  if (!next) return next.error();
  auto previous = flag_arg(args, "canGoPrevious");
  if (!previous) return previous.error();

  np.title = std::move(title).value();
  np.artist = std::move(artist).value();
  // An address elsewhere is left out rather than refused: the song still shows.
  if (artwork_allowed(art.value())) np.art_url = std::move(art).value();
  np.length = length.value();
  // A length of 0 leaves the position unbounded; otherwise 205 of 200 seconds becomes 200.
  np.position = np.length > 0 ? std::min(position.value(), np.length) : position.value();
  np.can_go_next = next.value();
  np.can_go_previous = previous.value();
  return np;
}

std::string_view media_request_event(MediaCommand command) {
  switch (command) {
    // The same events as the keys: the interface answers both alike.
    case MediaCommand::PlayPause:
      return media_key_event(MediaKey::PlayPause);
    case MediaCommand::Next:
      return media_key_event(MediaKey::Next);
    case MediaCommand::Previous:
      return media_key_event(MediaKey::Previous);
    case MediaCommand::Play:
      return "media-play";
    case MediaCommand::Pause:
      return "media-pause";
    case MediaCommand::SeekTo:
      return "media-seek";
  }
  return {};
}

void emit_media_request(EventHub& hub, const MediaRequest& request) {
  Json payload = request.command == MediaCommand::SeekTo ? Json(request.seconds) : Json(nullptr);
  hub.emit(std::string(media_request_event(request.command)), payload);
}

bool NowPlayingClock::report(NowPlaying state, Clock::time_point now) {
  const bool same_song = !state.track.empty() && state.track == state_.track;
  // Must run before state_ and at_ are replaced, since position(now) extrapolates the previous
  // report. Playing at 10.0, a report of 10.4 half a second later differs from 10.5 by 0.1 and is
  // no jump; 42.0 is one. A first report or a new song never is.
  const bool jumped = same_song && std::abs(state.position - position(now)) > kSeekTolerance;
  state_ = std::move(state);
  at_ = now;
  return jumped;
}

double NowPlayingClock::position(Clock::time_point now) const {
  double at = state_.position;
  // Time counts only while playing; a `now` not later than at_ adds nothing rather than moving the
  // position back.
  if (state_.status == PlaybackStatus::Playing && now > at_)
    at += std::chrono::duration<double>(now - at_).count();
  return state_.length > 0 ? std::min(at, state_.length) : at;
}

std::optional<MediaRequest> NowPlayingClock::seek_by(double offset, Clock::time_point now) const {
  if (state_.track.empty() || !std::isfinite(offset)) return std::nullopt;
  const double target = position(now) + offset;
  // At 195 of 200 seconds, an offset of 10 gives 205 and so asks for the next song; at 3, an
  // offset of -10 becomes a seek to 0.
  if (state_.length > 0 && target > state_.length) return MediaRequest{MediaCommand::Next};
  return MediaRequest{MediaCommand::SeekTo, std::max(0.0, target)};
}

std::optional<MediaRequest> NowPlayingClock::set_position(std::string_view track, double seconds) const {
  // A request naming another song is dropped, as it may concern one already replaced. Unlike in
  // seek_by, an out-of-range position is ignored, not clamped; exactly the length is still
  // accepted.
  if (state_.track.empty() || track != state_.track || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (state_.length > 0 && seconds > state_.length) return std::nullopt;
  return MediaRequest{MediaCommand::SeekTo, seconds};
}

// Restarts the extrapolation from the new position, so the page's next report near it does not
// count as a further jump in report.
void NowPlayingClock::seeked(double seconds, Clock::time_point now) {
  state_.position = seconds;
  at_ = now;
}

}  // namespace harmonela
