#pragma once
// Global capture of the media keys on an X11 display: a passive grab of each
// key on the root window, read from GDK's event stream on the main thread.
#include <utility>
#include <vector>

#include "platform/webview_backend.hpp"
#include "runtime/media_keys.hpp"

namespace harmonela {

class X11MediaKeys {
 public:
  explicit X11MediaKeys(WebViewBackend::MediaKeyCallback on_key) : on_key_(std::move(on_key)) {}
  ~X11MediaKeys();
  X11MediaKeys(const X11MediaKeys&) = delete;
  X11MediaKeys& operator=(const X11MediaKeys&) = delete;

  // Grabs every keycode of the three keys that it can and keeps those. Fails
  // when the display is not X11 (Wayland has no global grab) or when a key
  // could not be grabbed (not on this keyboard, or grabbed by another
  // program); the keys that were grabbed work all the same. Main thread.
  Result<void> grab();

  // A key event on the root window; true when it was one of ours.
  bool on_key_event(unsigned keycode, unsigned state, bool pressed);

 private:
  WebViewBackend::MediaKeyCallback on_key_;
  std::vector<std::pair<unsigned, MediaKey>> grabbed_;  // keycode → key
  unsigned lock_states_ = 0;                          // Lock and NumLock masks
  void* root_ = nullptr;                              // GdkWindow with our filter
};

}  // namespace harmonela
