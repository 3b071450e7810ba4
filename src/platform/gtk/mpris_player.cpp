/*
 * Puts the program's player on the session bus as an MPRIS media player, so that the desktop can
 * show the current song and send play, seek and skip commands. State reaches it through show,
 * which carries it to the player's own main context, where apply records it in the clock and
 * signals what differs from the state before. Commands come the other way: on_method turns a D-Bus
 * call into a MediaRequest, and request passes it to the callback given at construction. Property
 * reads are answered from that same clock, so signals and reads agree. The two objects must be
 * registered before a bus name is taken, and the alive flag keeps a state still in flight from
 * touching a destroyed player.
 */
#include "platform/gtk/mpris_player.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace harmonela {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// The track id that MPRIS reserves for no song; track_path answers with it while the track is
// empty.
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// The two required MPRIS interfaces, without the optional ones this
// player has no use for (track list, playlists, shuffle, loop).
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" type="x" name="Offset"/></method>
    <method name="SetPosition">
      <arg direction="in" type="o" name="TrackId"/>
      <arg direction="in" type="x" name="Position"/>
    </method>
    <method name="OpenUri"><arg direction="in" type="s" name="Uri"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
</node>)";

// Parsed on the first call and kept for the life of the process, since both registrations refer to
// its interfaces. Null if the XML does not parse, which the constructor checks before using it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// The state counts in seconds, MPRIS in whole microseconds: 1.5 becomes 1500000. Rounding rather
// than truncating keeps a value just under a microsecond from losing one, so 0.0000006 gives 1,
// not 0.
gint64 microseconds(double seconds) { return static_cast<gint64>(std::llround(seconds * 1e6)); }

const char* status_text(PlaybackStatus s) {
  switch (s) {
    case PlaybackStatus::Playing:
      return "Playing";
    case PlaybackStatus::Paused:
      return "Paused";
    case PlaybackStatus::Stopped:
      break;
  }
  // Stopped also covers a value outside the enum, so a client never gets a null string.
  return "Stopped";
}

bool has_song(const NowPlaying& s) { return !s.track.empty(); }
// A length of 0 means there is no known end to seek within; metadata leaves mpris:length out in
// the same case.
bool can_seek(const NowPlaying& s) { return has_song(s) && s.length > 0; }

}  // namespace

// Takes its own reference on the bus, so the caller may drop its own afterwards. GDBus delivers
// the calls for the objects in the thread-default context of the thread that registers them;
// keeping that context lets show bring new states to the same place, so the clock needs no lock.
MprisPlayer::MprisPlayer(GDBusConnection* bus, Identity identity, OnRequest on_request,
                         std::function<void()> on_raise)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      context_(g_main_context_ref_thread_default()),
      identity_(std::move(identity)),
      on_request_(std::move(on_request)),
      on_raise_(std::move(on_raise)) {
  GDBusNodeInfo* info = introspection();
  if (!info) return;
  // The index follows the order of the interfaces in the XML: 0 is the root, 1 the player.
  // Swapping them there would swap the ids here.
  root_id_ = g_dbus_connection_register_object(bus_, kObjectPath, info->interfaces[0], vtable(), this, nullptr, nullptr);
  if (root_id_ == 0) return;
  player_id_ = g_dbus_connection_register_object(bus_, kObjectPath, info->interfaces[1], vtable(), this, nullptr, nullptr);
  // Both interfaces or neither: a root without a player would be half a media player. The id goes
  // back to 0 so the destructor does not unregister it a second time.
  if (player_id_ == 0) {
    g_dbus_connection_unregister_object(bus_, root_id_);
    root_id_ = 0;
    return;
  }
  // Another window of the program has the plain name: straight to one of
  // this window's own (a name lost later, in a race, falls back the same way).
  GVariant* taken = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", identity_.bus_name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // If the query fails or takes longer than its 1000 ms, this stays false and the plain name is
  // tried; should it turn out to be taken, the name-lost handler in own moves on to the instance
  // name.
  gboolean has_owner = FALSE;
  if (taken) {
    g_variant_get(taken, "(b)", &has_owner);
    g_variant_unref(taken);
  }
  if (has_owner) own(instance_name(), true);
  else own(identity_.bus_name, false);
}

// The process id keeps the names of several running windows apart: process 4321 gets the plain
// name followed by .instance4321.
std::string MprisPlayer::instance_name() const { return identity_.bus_name + ".instance" + std::to_string(getpid()); }

MprisPlayer::~MprisPlayer() {
  *alive_ = false;
  // The name goes first, so clients see the player leave before its objects do. The ids are 0 for
  // whatever was never set up, and the bus and context are released last because the calls above
  // still use the connection.
  if (owner_id_) g_bus_unown_name(owner_id_);
  if (player_id_) g_dbus_connection_unregister_object(bus_, player_id_);
  if (root_id_) g_dbus_connection_unregister_object(bus_, root_id_);
  g_main_context_unref(context_);
  g_object_unref(bus_);
}

// Called with fallback false for the plain name and true for the instance name. The fallback has
// no name-lost handler, so there is one retry at most and no loop.
void MprisPlayer::own(const std::string& name, bool fallback) {
  // Not queued behind another window of the program: that one keeps the
  // plain name, this one takes a name of its own.
  owner_id_ = g_bus_own_name_on_connection(
      bus_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
      fallback ? nullptr
               : +[](GDBusConnection* connection, const gchar*, gpointer self) {
                   auto* p = static_cast<MprisPlayer*>(self);
                   // A closed connection also reports the name as lost, and no other name could be
                   // taken on it.
                   if (!connection || g_dbus_connection_is_closed(connection)) return;
                   // The old ownership has to end before own overwrites owner_id_, or its id would
                   // be lost and never released.
                   g_bus_unown_name(p->owner_id_);
                   p->own(p->instance_name(), true);
                 },
      this, nullptr);
}

// May be called from another thread: the state travels in a heap copy to the player's context. The
// shared alive flag outlives the player, so a state that arrives after destruction is dropped, and
// the destroy notify frees the copy in either case.
void MprisPlayer::show(NowPlaying state) {
  struct Pending {
    MprisPlayer* player;
    std::shared_ptr<bool> alive;
    NowPlaying state;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        if (*pending->alive) pending->player->apply(std::move(pending->state));
        return G_SOURCE_REMOVE;
      },
      new Pending{this, alive_, std::move(state)}, +[](gpointer p) { delete static_cast<Pending*>(p); });
}

void MprisPlayer::apply(NowPlaying state) {
  // A copy, not a reference: report replaces the clock's state, and the comparisons below need the
  // old one.
  const NowPlaying before = clock_.state();
  const bool jumped = clock_.report(std::move(state), NowPlayingClock::Clock::now());
  const NowPlaying& now = clock_.state();

  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  bool any = false;
  // Reads the value back through player_property, so it must run after report and with a name that
  // function knows; for others it returns null.
  auto add = [&](const char* name) {
    g_variant_builder_add(&changed, "{sv}", name, player_property(name));
    any = true;
  };
  if (before.status != now.status) add("PlaybackStatus");
  // Lengths are compared as they go on the bus, so 200 and 200.0000001 seconds count as equal and
  // send no signal.
  if (before.track != now.track || before.title != now.title || before.artist != now.artist ||
      before.art_url != now.art_url || microseconds(before.length) != microseconds(now.length))
    add("Metadata");
  if (before.can_go_next != now.can_go_next) add("CanGoNext");
  if (before.can_go_previous != now.can_go_previous) add("CanGoPrevious");
  if (has_song(before) != has_song(now)) {
    add("CanPlay");
    add("CanPause");
  }
  if (can_seek(before) != can_seek(now)) add("CanSeek");
  // emit_changed consumes the builder. With nothing to send it must be cleared here instead, or
  // its memory would leak.
  if (any) emit_changed(kPlayerInterface, &changed);
  else g_variant_builder_clear(&changed);
  // Position is declared as not announcing its changes, so clients count forward by themselves;
  // Seeked is how they learn that the place moved out of step with that.
  if (jumped)
    g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                  g_variant_new("(x)", microseconds(now.position)), nullptr);
}

void MprisPlayer::emit_changed(const char* interface, GVariantBuilder* changed) {
  // The null stands for an empty list of invalidated properties: the new values are in the signal
  // itself, and clients need not ask again.
  g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", interface, changed, nullptr), nullptr);
}

// An empty request, which the clock's seek functions can return, does nothing; the D-Bus caller
// still gets a normal reply.
void MprisPlayer::request(const std::optional<MediaRequest>& r) {
  if (!r) return;
  if (r->command == MediaCommand::SeekTo) {
    // Position answers with the new place at once, before the page has
    // moved the sound and said so.
    clock_.seeked(r->seconds, NowPlayingClock::Clock::now());
    g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                  g_variant_new("(x)", microseconds(r->seconds)), nullptr);
  }
  on_request_(*r);
}

std::string MprisPlayer::track_path() const {
  const std::string& id = clock_.state().track;
  if (id.empty()) return kNoTrack;
  // Object paths allow only letters, digits and underscores between slashes, hence the
  // replacements: entry a.b-c with song x-1 gives /a/b_c/song/x_1. SetPosition compares against
  // this same text, so the mapping must stay the same for a given song.
  std::string path = "/" + identity_.desktop_entry + "/song/" + id;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

// With no song the dictionary is empty. Title is present whenever there is a song, even when
// blank, while length, artist and art are left out if unknown.
GVariant* MprisPlayer::metadata() const {
  const NowPlaying& s = clock_.state();
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (has_song(s)) {
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_path().c_str()));
    if (s.length > 0) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(microseconds(s.length)));
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(s.title.c_str()));
    if (!s.artist.empty()) {
      // xesam:artist is a list in MPRIS, so the single artist string is sent as a list of one.
      const char* artists[] = {s.artist.c_str()};
      g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    if (!s.art_url.empty()) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(s.art_url.c_str()));
  }
  return g_variant_builder_end(&b);
}

// Serves both reads by clients and the change signals from apply. Null means an unknown name,
// which on_get turns into an error.
GVariant* MprisPlayer::player_property(const std::string& name) {
  const NowPlaying& s = clock_.state();
  if (name == "PlaybackStatus") return g_variant_new_string(status_text(s.status));
  if (name == "Metadata") return metadata();
  // Computed for the present moment by the clock, not taken from the last reported state.
  if (name == "Position") return g_variant_new_int64(microseconds(clock_.position(NowPlayingClock::Clock::now())));
  if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate" || name == "Volume")
    return g_variant_new_double(1.0);
  if (name == "CanGoNext") return g_variant_new_boolean(s.can_go_next);
  if (name == "CanGoPrevious") return g_variant_new_boolean(s.can_go_previous);
  if (name == "CanPlay" || name == "CanPause") return g_variant_new_boolean(has_song(s));
  if (name == "CanSeek") return g_variant_new_boolean(can_seek(s));
  if (name == "CanControl") return g_variant_new_boolean(TRUE);
  return nullptr;
}

void MprisPlayer::on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  // Each path through here must answer the invocation exactly once: the unsupported branch returns
  // its error and leaves, the others share the empty reply at the end.
  auto* p = static_cast<MprisPlayer*>(self);
  const std::string m = method;
  const auto now = NowPlayingClock::Clock::now();
  if (std::string(interface) == kRootInterface) {
    // Quit: CanQuit is false, the window is closed the usual way.
    if (m == "Raise" && p->on_raise_) p->on_raise_();
  } else if (m == "PlayPause") {
    p->request(MediaRequest{MediaCommand::PlayPause});
  } else if (m == "Play") {
    p->request(MediaRequest{MediaCommand::Play});
  } else if (m == "Pause" || m == "Stop") {
    // A service is never stopped, only paused: playing again goes on where
    // it was.
    p->request(MediaRequest{MediaCommand::Pause});
  } else if (m == "Next") {
    p->request(MediaRequest{MediaCommand::Next});
  } else if (m == "Previous") {
    p->request(MediaRequest{MediaCommand::Previous});
  } else if (m == "Seek") {
    gint64 offset = 0;
    g_variant_get(params, "(x)", &offset);
    // The offset is relative and may be negative: -5000000 asks for five seconds back. The clock
    // turns it into a request.
    p->request(p->clock_.seek_by(static_cast<double>(offset) / 1e6, now));
  } else if (m == "SetPosition") {
    // Borrowed from params by the & in the format, so it must not be freed.
    const char* track = nullptr;
    gint64 position = 0;
    g_variant_get(params, "(&ox)", &track, &position);
    // The track named by its path: a request for another song is stale.
    if (track && p->track_path() == track)
      p->request(p->clock_.set_position(p->clock_.state().track, static_cast<double>(position) / 1e6));
  } else {
    // OpenUri ends here: the introspection data declares it, but no branch handles it.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                          "%s is not supported", method);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* MprisPlayer::on_get(GDBusConnection*, const char*, const char*, const char* interface,
                              const char* property, GError** error, gpointer self) {
  auto* p = static_cast<MprisPlayer*>(self);
  const std::string name = property;
  if (std::string(interface) == kRootInterface) {
    if (name == "Identity") return g_variant_new_string(p->identity_.name.c_str());
    if (name == "DesktopEntry") return g_variant_new_string(p->identity_.desktop_entry.c_str());
    if (name == "CanRaise") return g_variant_new_boolean(TRUE);
    if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
  } else if (GVariant* value = p->player_property(name)) {
    return value;
  }
  // Reached by an unknown name on either interface. A null return has to come with the error set,
  // since GDBus sends that to the caller.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

gboolean MprisPlayer::on_set(GDBusConnection*, const char*, const char*, const char*, const char* property,
                             GVariant*, GError** error, gpointer) {
  // Rate and volume stay the player's own: the desktop reads them, the
  // window sets them.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is set in the window", property);
  return FALSE;
}

const GDBusInterfaceVTable* MprisPlayer::vtable() {
  // One table serves both interfaces; the handlers tell them apart by the interface name and find
  // the player through the user data given at registration.
  static const GDBusInterfaceVTable table = {&MprisPlayer::on_method, &MprisPlayer::on_get, &MprisPlayer::on_set, {}};
  return &table;
}

}  // namespace harmonela
