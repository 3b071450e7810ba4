#pragma once
// The player on the desktop's session bus (MPRIS): what the shell's media
// controls, its lock screen and its media keys talk to. Under Wayland this is
// the only road for the keyboard's media keys.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/now_playing.hpp"

namespace harmonela {

class MprisPlayer {
 public:
  struct Identity {
    std::string name;           // "Harmonela"
    std::string desktop_entry;  // the launcher entry's id, without ".desktop"
    std::string bus_name;       // "org.mpris.MediaPlayer2.<player>"
  };
  using OnRequest = std::function<void(const MediaRequest&)>;

  // Publishes the player on `bus`; its calls arrive in the thread-default
  // main context of the caller, where `on_request` and `on_raise` run. The
  // name is `bus_name`, or `bus_name` + ".instance<pid>" while another window
  // holds it.
  MprisPlayer(GDBusConnection* bus, Identity identity, OnRequest on_request, std::function<void()> on_raise);
  ~MprisPlayer();
  MprisPlayer(const MprisPlayer&) = delete;
  MprisPlayer& operator=(const MprisPlayer&) = delete;

  // False when the objects could not be registered (then nothing is published).
  bool published() const { return player_id_ != 0; }

  // Shows the player's state; the desktop hears of what changed. Any thread.
  void show(NowPlaying state);

 private:
  static const GDBusInterfaceVTable* vtable();
  static void on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface, const char* property,
                          GError** error, gpointer self);
  static gboolean on_set(GDBusConnection*, const char*, const char*, const char*, const char* property, GVariant*,
                         GError** error, gpointer self);

  void apply(NowPlaying state);  // in the player's context
  void request(const std::optional<MediaRequest>& r);
  GVariant* player_property(const std::string& name);
  GVariant* metadata() const;
  std::string track_path() const;
  void emit_changed(const char* interface, GVariantBuilder* changed);
  void own(const std::string& name, bool fallback);
  std::string instance_name() const;

  GDBusConnection* bus_;
  GMainContext* context_;
  Identity identity_;
  OnRequest on_request_;
  std::function<void()> on_raise_;
  guint root_id_ = 0;
  guint player_id_ = 0;
  guint owner_id_ = 0;
  NowPlayingClock clock_;  // the player's context only
  // False once the player is gone: a state shown from another thread just
  // before arrives to nobody. Read and written in the player's context.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace harmonela
