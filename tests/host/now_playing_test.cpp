// The desktop's media controls: what the interface may report, how the
// position moves between reports, and the player on a private session bus as
// a desktop shell would talk to it.
#include "runtime/now_playing.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/mpris_player.hpp"

namespace harmonela {
namespace {

using namespace std::chrono_literals;
using Clock = NowPlayingClock::Clock;

// A track id the parser accepts. The clock test also passes it to set_position, where it must
// equal the reported track for a request to come back.
const char* kSongId = "0b0e4a52-3f3e-4c8e-9a51-7d1b2c3d4e5f";

// Builds an acceptable report and lays the changes over it by key, so a case states just what
// differs. With no changes the song is 100 seconds long, playing at 10, with artwork, a next song
// and no previous one.
Json report(Json changes = Json::object()) {
  Json r = {{"track", kSongId},      {"title", "Grande É o Senhor"},
            {"artist", "Coral"},     {"artUrl", "https://i.ytimg.com/vi/abc/hqdefault.jpg"},
            {"length", 100.0},       {"position", 10.0},
            {"status", "playing"},   {"canGoNext", true},
            {"canGoPrevious", false}};
  r.update(changes);
  return r;
}

TEST(NowPlaying, TakesTheReportedStateWithinItsScope) {
  auto full = parse_now_playing(report());
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full.value().track, kSongId);
  EXPECT_EQ(full.value().title, "Grande É o Senhor");
  EXPECT_EQ(full.value().art_url, "https://i.ytimg.com/vi/abc/hqdefault.jpg");
  EXPECT_EQ(full.value().status, PlaybackStatus::Playing);
  EXPECT_TRUE(full.value().can_go_next);
  EXPECT_FALSE(full.value().can_go_previous);

  // A changed report that must still be accepted, with the artwork and position expected
  // afterwards. Both are checked in each row, so a rule for one field cannot quietly disturb the
  // other.
  struct Case {
    const char* name;
    Json changes;
    std::string art_url;
    double position;
  };
  // Unusable artwork costs the report its picture and nothing else: art_url comes back empty and
  // the position stays 10. A position of 250 in a song of 100 is clamped to 100, and there the
  // artwork stays.
  const Case kept[] = {
      {"artwork on another host is left out", {{"artUrl", "https://evil.example/x.jpg"}}, "", 10},
      {"artwork by plain http is left out", {{"artUrl", "http://i.ytimg.com/vi/abc/hq.jpg"}}, "", 10},
      {"a host that only starts like YouTube's is left out", {{"artUrl", "https://i.ytimg.com.evil.example/a"}}, "", 10},
      {"an address with a space is left out", {{"artUrl", "https://i.ytimg.com/vi/a b.jpg"}}, "", 10},
      {"no artwork (offline)", {{"artUrl", nullptr}}, "", 10},
      {"a position past the end is the end", {{"position", 250.0}}, "https://i.ytimg.com/vi/abc/hqdefault.jpg", 100},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    auto r = parse_now_playing(report(c.changes));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value().art_url, c.art_url);
    EXPECT_EQ(r.value().position, c.position);
  }

  // Here one bad field refuses the whole report. The byte C3 opens a two-byte character but "("
  // cannot continue it, and C0 AF is a two-byte spelling of "/", which UTF-8 forbids. The text
  // "100" is not converted to a number, nor the number 1 to a flag.
  const std::pair<const char*, Json> refused[] = {
      {"unknown status", {{"status", "buffering"}}},
      {"negative position", {{"position", -1.0}}},
      {"length as a text", {{"length", "100"}}},
      {"title not UTF-8", {{"title", std::string("Santo \xC3(")}}},
      {"overlong UTF-8", {{"artist", std::string("\xC0\xAF")}}},
      {"a track that is no song id", {{"track", "../../x"}}},
      {"a track too long", {{"track", std::string(65, 'a')}}},
      {"a flag that is no flag", {{"canGoNext", 1}}},
  };
  for (const auto& [name, changes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_now_playing(report(changes)));
  }
  // The top level has to be an object; an array is refused, not read as a report without fields.
  EXPECT_FALSE(parse_now_playing(Json::array()));
}

TEST(NowPlaying, LongTextsAreCutAtACharacterAndControlsBecomeSpaces) {
  // "É" is two bytes: a cut through it would leave half a character.
  std::string title = std::string(kNowPlayingTextLimit - 1, 'a') + "É";
  // The title is one byte over the limit: limit - 1 letters plus the two bytes of "É". Cutting at
  // the limit would keep its first byte, so the whole character has to go and limit - 1 bytes
  // remain.
  auto r = parse_now_playing(report({{"title", title}, {"artist", "Coral\nBanda"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().title, std::string(kNowPlayingTextLimit - 1, 'a'));
  EXPECT_EQ(r.value().artist, "Coral Banda");
}

TEST(NowPlaying, WithoutASongNothingElseIsShown) {
  // A null track is accepted, unlike a malformed one. The report still says "playing" and carries
  // a title and artwork, so the parser itself has to drop them and turn the status to Stopped.
  auto r = parse_now_playing(report({{"track", nullptr}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().status, PlaybackStatus::Stopped);
  EXPECT_TRUE(r.value().title.empty());
  EXPECT_TRUE(r.value().art_url.empty());
}

// The clock is handed the time with each call, so the test steps through 40 seconds without
// sleeping. The steps build on one another: the position and status left by one report are what
// the next is judged against.
TEST(NowPlayingClock, PositionMovesWithPlaybackAndSeeksAreTold) {
  NowPlayingClock clock;
  const auto t0 = Clock::now();
  auto playing = parse_now_playing(report()).value();
  EXPECT_FALSE(clock.report(playing, t0));  // a new song is no seek
  // Between reports the position is worked out from the last one: 10 + 2 = 12. After 500 seconds
  // that would be 510, which is held at the length, 100.
  EXPECT_NEAR(clock.position(t0 + 2s), 12.0, 1e-6);
  EXPECT_NEAR(clock.position(t0 + 500s), 100.0, 1e-6);  // never past the end

  // The tick's report half a second later follows playback: no seek.
  playing.position = 10.5;
  EXPECT_FALSE(clock.report(playing, t0 + 500ms));
  // A jump in the window (the slider) is one.
  playing.position = 60;
  // One second after t0 playback would have reached about 11, so a report of 60 cannot be
  // explained by time passing and counts as a seek.
  EXPECT_TRUE(clock.report(playing, t0 + 1s));

  auto paused = playing;
  paused.status = PlaybackStatus::Paused;
  // Same position and same instant as the last report, with just the status changed: a pause is no
  // seek. From here the position stands at 60 however late it is asked for.
  EXPECT_FALSE(clock.report(paused, t0 + 1s));
  EXPECT_NEAR(clock.position(t0 + 30s), 60.0, 1e-6);

  // Seeks the desktop asks for, from the position now.
  auto by = [&](double offset) { return clock.seek_by(offset, t0 + 30s); };
  ASSERT_TRUE(by(5));
  EXPECT_EQ(by(5)->command, MediaCommand::SeekTo);
  EXPECT_NEAR(by(5)->seconds, 65.0, 1e-6);
  EXPECT_NEAR(by(-90)->seconds, 0.0, 1e-6);       // not before the start
  EXPECT_EQ(by(45)->command, MediaCommand::Next);  // past the end: the next song
  // set_position takes a place in the song, not an offset, and must name the current track. Like
  // seek_by it returns a request without moving the clock.
  ASSERT_TRUE(clock.set_position(kSongId, 30));
  EXPECT_NEAR(clock.set_position(kSongId, 30)->seconds, 30.0, 1e-6);
  EXPECT_FALSE(clock.set_position("another-song", 30));  // stale
  EXPECT_FALSE(clock.set_position(kSongId, 101));       // outside the song

  // After a seek asked for, Position is there at once.
  clock.seeked(65, t0 + 30s);
  EXPECT_NEAR(clock.position(t0 + 40s), 65.0, 1e-6);
  // ...and the page's report of it is no second seek.
  paused.position = 65;
  EXPECT_FALSE(clock.report(paused, t0 + 40s));

  // A clock that has had no report has no song, so both kinds of seek come back without a request.
  NowPlayingClock empty;
  EXPECT_FALSE(empty.seek_by(5, t0));
  EXPECT_FALSE(empty.set_position("", 0));
}

TEST(NowPlaying, RequestsBecomeTheInterfaceEvents) {
  EventHub hub;
  std::vector<Json> pushed;
  // Collects what the hub would send to the interface, in order, so that names and payloads can be
  // compared by index below.
  hub.set_push([&](Json m) { pushed.push_back(std::move(m)); });
  for (const char* e : {"media-play-pause", "media-play", "media-pause", "media-next", "media-prev", "media-seek"})
    hub.listen(e);
  for (MediaCommand c : {MediaCommand::PlayPause, MediaCommand::Play, MediaCommand::Pause, MediaCommand::Next,
                         MediaCommand::Previous})
    emit_media_request(hub, MediaRequest{c});
  emit_media_request(hub, MediaRequest{MediaCommand::SeekTo, 42.5});
  // Must stop the test on a mismatch, since the loop below indexes six entries.
  ASSERT_EQ(pushed.size(), 6u);
  const char* names[] = {"media-play-pause", "media-play", "media-pause", "media-next", "media-prev", "media-seek"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pushed[i]["event"], names[i]);
    // Just the last request, the seek, carries a value: its target in seconds. The other five send
    // null.
    EXPECT_EQ(pushed[i]["payload"], i == 5 ? Json(42.5) : Json(nullptr));
  }
}

// ---- the player on a private session bus ------------------------------------

constexpr const char* kName = "org.mpris.MediaPlayer2.harmonela";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// Opens a connection of its own instead of GLib's shared one, so the player and the test are
// separate peers on the bus. The message bus flag makes GDBus register with the daemon and get a
// unique name. The caller owns the result, which is null on failure.
GDBusConnection* connect(const char* address) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A player in a thread of its own with its own main loop, as the window's
// main thread would run it; the test talks to it over the bus like a shell.
class PlayerOnBus {
 public:
  // Returns once the player exists, so player() can be used straight away. The wait also keeps the
  // local promise alive while the thread holds a reference to it. The bus name may not be owned
  // yet at this point; tests wait for that with owner().
  explicit PlayerOnBus(const char* address) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      // Has to come before the connection and the player are made: GDBus delivers callbacks to the
      // context that is the thread's default when they are registered. Otherwise they would go to
      // the global context, which this loop does not run.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = connect(address);
      player_ = std::make_unique<MprisPlayer>(
          bus_, MprisPlayer::Identity{"Harmonela", "com.harmonela.app", kName},
          [this](const MediaRequest& r) {
            // Requests arrive on the player's thread while the test reads them from its own, hence
            // the lock here and in requests().
            std::lock_guard lock(mu_);
            requests_.push_back(r);
          },
          [this] { ++raised_; });
      ready.set_value();
      g_main_loop_run(loop_);
      // Taken down on the thread that made it, and before the connection it was given is released
      // and the context goes.
      player_.reset();
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~PlayerOnBus() {
    // The quit is queued as a source on the player's context, so it runs inside the loop. Calling
    // g_main_loop_quit directly could come before g_main_loop_run has started and be lost, and the
    // join would then wait forever.
    g_main_context_invoke(
        context_, +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the members of this object, so it has to end before they are destroyed.
    thread_.join();
  }

  // Gives the test thread direct access to a player living on another thread. After show() the new
  // state is not necessarily visible on the bus yet, which is why the fixture's show() polls for
  // it.
  MprisPlayer& player() { return *player_; }
  std::vector<MediaRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int raised() const { return raised_; }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<MprisPlayer> player_;
  std::mutex mu_;
  std::vector<MediaRequest> requests_;
  std::atomic<int> raised_{0};
};

// Gives each test a fresh bus, so a name owned in one test cannot be met in another. The client
// makes blocking calls from the test thread; they get answers because the player runs its loop on
// a thread of its own. A player local to a test body is gone before TearDown stops the bus.
class MprisPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus of its own with no services to start (no keyring comes up).
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    client_ = connect(address_.c_str());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    g_object_unref(client_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // The unique name owning `name`, once it is owned.
  std::string owner(const char* name) {
    for (int i = 0; i < 200; ++i) {
      GVariant* r = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        const char* who = nullptr;
        g_variant_get(r, "(&s)", &who);
        // The "&s" format lends a pointer into the reply, so the text is copied before the reply
        // is released.
        std::string out = who;
        g_variant_unref(r);
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Calls a method; false when the player answered with an error.
  bool call(const char* method, GVariant* args = nullptr, const char* interface = kPlayer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client_, kName, kPath, interface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (r) g_variant_unref(r);
    g_clear_error(&err);
    return r != nullptr;
  }

  // A property's value (owned), or null.
  GVariant* get(const char* property, const char* interface = kPlayer) {
    GVariant* r = g_dbus_connection_call_sync(client_, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string get_string(const char* property, const char* interface = kPlayer) {
    GVariant* v = get(property, interface);
    // A text no test expects, so a failed read shows up as a mismatch instead of a crash.
    if (!v) return "<none>";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }
  // The bus carries positions in microseconds, so 15'000'000 reads as 15.0. A failed read gives
  // -1, which no test expects as a position.
  double position_seconds() {
    GVariant* v = get("Position");
    if (!v) return -1;
    double s = static_cast<double>(g_variant_get_int64(v)) / 1e6;
    g_variant_unref(v);
    return s;
  }

  // Polls up to 400 times with 5 ms between, about two seconds plus the time the checks take. A
  // condition that already holds returns without sleeping.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool has_artwork() {
    GVariant* metadata = get("Metadata");
    if (!metadata) return false;
    GVariant* art = g_variant_lookup_value(metadata, "mpris:artUrl", nullptr);
    g_variant_unref(metadata);
    if (art) g_variant_unref(art);
    return art != nullptr;
  }

  // Shows a state and waits until the player has taken it.
  void show(PlayerOnBus& p, Json changes) {
    auto state = parse_now_playing(report(std::move(changes)));
    ASSERT_TRUE(state);
    const NowPlaying s = state.value();
    // Anything but Playing is waited for as "Paused", so a report without a song, which parses as
    // Stopped, would time out here.
    const std::string status = s.status == PlaybackStatus::Playing ? "Playing" : "Paused";
    p.player().show(s);
    // Status, position and presence of artwork are what tell the new state from the old. A change
    // in title or artist alone would pass this wait before it was taken. The half second allows
    // for a playing song moving on during the polling.
    ASSERT_TRUE(eventually([&] {
      return get_string("PlaybackStatus") == status && std::abs(position_seconds() - s.position) < 0.5 &&
             has_artwork() == !s.art_url.empty();
    }));
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(MprisPlayerTest, IsTheProgramWithItsLauncherEntry) {
  PlayerOnBus p(address_.c_str());
  // Calls are addressed to the well-known name, so nothing below can work until the player owns
  // it.
  ASSERT_FALSE(owner(kName).empty());
  EXPECT_EQ(get_string("Identity", "org.mpris.MediaPlayer2"), "Harmonela");
  EXPECT_EQ(get_string("DesktopEntry", "org.mpris.MediaPlayer2"), "com.harmonela.app");
  EXPECT_EQ(get_string("PlaybackStatus"), "Stopped");
  GVariant* metadata = get("Metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(g_variant_n_children(metadata), 0u);  // no song yet
  g_variant_unref(metadata);
  EXPECT_TRUE(call("Raise", nullptr, "org.mpris.MediaPlayer2"));
  // Read right after the reply, so the callback must have run before the player answered.
  EXPECT_EQ(p.raised(), 1);
  // Volume and rate are the window's.
  EXPECT_FALSE(g_dbus_connection_call_sync(client_, kName, kPath, "org.freedesktop.DBus.Properties", "Set",
                                           g_variant_new("(ssv)", kPlayer, "Volume", g_variant_new_double(0.2)),
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  EXPECT_FALSE(call("OpenUri", g_variant_new("(s)", "file:///etc/passwd")));

  // A second window of the program: a name of its own, the first keeps its.
  const std::string first = owner(kName);
  // Both players live in this process and the first still holds the plain name, so the second
  // falls back to one ending in this process's id.
  PlayerOnBus second(address_.c_str());
  const std::string instance = std::string(kName) + ".instance" + std::to_string(getpid());
  EXPECT_FALSE(owner(instance.c_str()).empty());
  EXPECT_EQ(owner(kName), first);
}

TEST_F(MprisPlayerTest, TransportCallsBecomeRequestsAnyNumberOfTimes) {
  PlayerOnBus p(address_.c_str());
  ASSERT_FALSE(owner(kName).empty());
  // The state shown here is not updated between the calls. Play must still be passed on while the
  // song counts as playing, and Previous although the default report says there is no previous
  // song.
  show(p, {{"status", "playing"}});
  for (const char* m : {"PlayPause", "PlayPause", "PlayPause", "PlayPause", "Next", "Previous", "Pause", "Play",
                        "Stop", "Pause"})
    EXPECT_TRUE(call(m)) << m;
  std::vector<MediaCommand> got;
  for (const auto& r : p.requests()) got.push_back(r.command);
  // One request per call, in the order of the calls. The ninth call, Stop, arrives as Pause.
  const std::vector<MediaCommand> want = {
      MediaCommand::PlayPause, MediaCommand::PlayPause, MediaCommand::PlayPause, MediaCommand::PlayPause,
      MediaCommand::Next,      MediaCommand::Previous,  MediaCommand::Pause,     MediaCommand::Play,
      MediaCommand::Pause,     MediaCommand::Pause};
  EXPECT_EQ(got, want);
}

TEST_F(MprisPlayerTest, ShowsTheSongAndIsRightAfterASeek) {
  PlayerOnBus p(address_.c_str());
  ASSERT_FALSE(owner(kName).empty());
  std::vector<std::string> changed;  // properties named by PropertiesChanged
  std::vector<gint64> seeked;
  std::mutex mu;
  // GDBus takes a plain function and one pointer, so the lambda cannot capture; this bundle
  // carries what it needs.
  struct Heard {
    std::vector<std::string>* changed;
    std::vector<gint64>* seeked;
    std::mutex* mu;
  } heard{&changed, &seeked, &mu};
  // Matches by object path alone, whatever the sender, interface or signal, so the callback sorts
  // the signals by name.
  guint sub = g_dbus_connection_signal_subscribe(
      client_, nullptr, nullptr, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params, gpointer h) {
        auto* heard = static_cast<Heard*>(h);
        std::lock_guard lock(*heard->mu);
        if (std::string(signal) == "Seeked") {
          gint64 at = 0;
          g_variant_get(params, "(x)", &at);
          heard->seeked->push_back(at);
        } else if (std::string(signal) == "PropertiesChanged") {
          // The second argument holds the properties sent with their new values; the first is the
          // interface name.
          GVariant* props = g_variant_get_child_value(params, 1);
          GVariantIter it;
          g_variant_iter_init(&it, props);
          const char* key = nullptr;
          GVariant* value = nullptr;
          // The key is borrowed from the dictionary, but each value comes with a reference that
          // has to be released every round.
          while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            heard->changed->push_back(key);
            g_variant_unref(value);
          }
          g_variant_unref(props);
        }
      },
      &heard, nullptr);
  // The client's signals arrive in the default main context.
  auto pump = [&] {
    for (int i = 0; i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  };

  // Paused, so the position stands still and the seeks below can be checked to a hundredth of a
  // second.
  show(p, {{"status", "paused"}, {"position", 10.0}});
  GVariant* metadata = get("Metadata");
  ASSERT_NE(metadata, nullptr);
  GVariantDict dict;
  g_variant_dict_init(&dict, metadata);
  const char* title = nullptr;
  const char* art = nullptr;
  const char* track = nullptr;
  gint64 length = 0;
  EXPECT_TRUE(g_variant_dict_lookup(&dict, "xesam:title", "&s", &title));
  EXPECT_STREQ(title, "Grande É o Senhor");
  EXPECT_TRUE(g_variant_dict_lookup(&dict, "mpris:artUrl", "&s", &art));
  EXPECT_STREQ(art, "https://i.ytimg.com/vi/abc/hqdefault.jpg");
  EXPECT_TRUE(g_variant_dict_lookup(&dict, "mpris:length", "x", &length));
  EXPECT_EQ(length, 100'000'000);
  EXPECT_TRUE(g_variant_dict_lookup(&dict, "mpris:trackid", "&o", &track));
  // Copied because the path is borrowed from the metadata, which is released before SetPosition
  // needs it.
  const std::string track_path = track ? track : "";
  GVariant* artists = g_variant_dict_lookup_value(&dict, "xesam:artist", G_VARIANT_TYPE("as"));
  ASSERT_NE(artists, nullptr);
  EXPECT_STREQ(g_variant_get_string(g_variant_get_child_value(artists, 0), nullptr), "Coral");
  g_variant_unref(artists);
  g_variant_dict_clear(&dict);
  g_variant_unref(metadata);
  EXPECT_NEAR(position_seconds(), 10.0, 0.01);

  // Seek is relative; Position answers with the new place at once.
  EXPECT_TRUE(call("Seek", g_variant_new("(x)", gint64{5'000'000})));
  // No report from the interface comes in between, so the player has to move its own clock: 10 + 5
  // = 15, then 15 - 2 = 13.
  EXPECT_NEAR(position_seconds(), 15.0, 0.01);
  EXPECT_TRUE(call("Seek", g_variant_new("(x)", gint64{-2'000'000})));
  EXPECT_NEAR(position_seconds(), 13.0, 0.01);
  EXPECT_TRUE(call("SetPosition", g_variant_new("(ox)", track_path.c_str(), gint64{30'000'000})));
  EXPECT_NEAR(position_seconds(), 30.0, 0.01);
  // A stale track, and a place outside the song, change nothing.
  EXPECT_TRUE(call("SetPosition", g_variant_new("(ox)", "/com/harmonela/app/song/other", gint64{50'000'000})));
  EXPECT_TRUE(call("SetPosition", g_variant_new("(ox)", track_path.c_str(), gint64{500'000'000})));
  EXPECT_NEAR(position_seconds(), 30.0, 0.01);
  // Past the end: the next song.
  EXPECT_TRUE(call("Seek", g_variant_new("(x)", gint64{90'000'000})));
  const auto r = p.requests();
  // Three seeks and the Next; the two ignored SetPosition calls have left nothing.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].command, MediaCommand::SeekTo);
  EXPECT_NEAR(r[0].seconds, 15.0, 0.01);
  EXPECT_NEAR(r[1].seconds, 13.0, 0.01);
  EXPECT_NEAR(r[2].seconds, 30.0, 0.01);
  EXPECT_EQ(r[3].command, MediaCommand::Next);

  // Playing again: the status changes, the song does not.
  pump();
  {
    std::lock_guard lock(mu);
    // Forgets the changes announced when the song first appeared, after pump() has let them all
    // in. The seeks heard so far are kept and counted below.
    changed.clear();
  }
  // 30 is where the last SetPosition left the player, so this report changes the status and is no
  // seek.
  show(p, {{"status", "playing"}, {"position", 30.0}});
  // A seek from the window is told as one.
  show(p, {{"status", "playing"}, {"position", 70.0}});
  pump();
  {
    std::lock_guard lock(mu);
    // Exactly one entry: the song was not announced again, and the jump to 70 was told through
    // Seeked, not as a changed property.
    EXPECT_EQ(changed, std::vector<std::string>{"PlaybackStatus"});
    ASSERT_GE(seeked.size(), 4u);  // the three asked for, then the window's
    EXPECT_NEAR(static_cast<double>(seeked.back()) / 1e6, 70.0, 0.01);
  }
  // Offline the artwork goes: the metadata changes.
  show(p, {{"status", "playing"}, {"position", 70.0}, {"artUrl", nullptr}});
  pump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(changed.back(), "Metadata");
  }
  // The subscription holds a pointer to the local bundle, so it has to end before this function
  // returns.
  g_dbus_connection_signal_unsubscribe(client_, sub);
}

}  // namespace
}  // namespace harmonela
