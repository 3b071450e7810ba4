#pragma once
// The thin layer between the portable host and the platform's window and web
// view. One implementation per platform (GTK + WebKitGTK here).
#include <functional>
#include <memory>
#include <string>

#include "lib/context.hpp"
#include "runtime/json.hpp"
#include "runtime/media_keys.hpp"
#include "runtime/now_playing.hpp"
#include "runtime/registry.hpp"
#include "runtime/result.hpp"

namespace harmonela {

class WebViewBackend {
 public:
  // A call from the page: the raw request body and who sent it. `reply` may
  // be called from any thread.
  using CallHandler = std::function<void(std::string body, CallOrigin origin,
                                         std::function<void(Result<Json>)> reply)>;

  virtual ~WebViewBackend() = default;

  // Runs the event loop on this (the main) thread. When the loop is ready,
  // `on_ready` runs there (window creation, setup); its failure ends the run
  // with that error. Returns when the application ends.
  virtual Result<void> run(std::function<Result<void>()> on_ready) = 0;

  // Creates the window `main` with the embedded interface. Main thread only.
  virtual Result<void> create_window(std::shared_ptr<const StaticContext> ctx,
                                     std::string init_script, CallHandler on_call) = 0;

  // Delivers a message to the interface (window.__harmonelaPush), in order.
  // Any thread.
  virtual void push(Json message) = 0;

  // Captures the media keys system-wide until the end of the run: every press
  // and release of one goes to the callback on the main thread, which answers
  // whether the key was taken (otherwise it passes on to the other programs).
  // Fails where the platform offers no such capture or a key is taken by
  // another program; the keys that could be captured stay captured. Main
  // thread, after the window exists.
  using MediaKeyCallback = std::function<bool(const MediaKeyInput&)>;
  virtual Result<void> capture_media_keys(MediaKeyCallback on_key) = 0;

  // Publishes the player to the desktop's media controls until the end of
  // the run, as the program (its name and launcher entry): the desktop's
  // requests go to the callback on the main thread. The web engine's own
  // publisher is kept off, so the desktop sees one player. Fails where the
  // desktop offers no media controls (no session bus). Main thread, before
  // the window is created.
  using MediaRequestCallback = std::function<void(const MediaRequest&)>;
  virtual Result<void> publish_media_controls(const AppIdentity& identity, MediaRequestCallback on_request) = 0;

  // What the published player shows; nothing when it is not published. Any
  // thread.
  virtual void show_now_playing(NowPlaying state) = 0;

  // Ends the event loop. Any thread.
  virtual void quit() = 0;

  virtual std::string framework_version() const = 0;
};

struct BackendOptions {
  bool automation = false;  // answer a WebDriver session (test builds only)
  // The name the desktop knows the window by (its launcher entry's id).
  std::string application_id;
};

std::unique_ptr<WebViewBackend> make_platform_backend(BackendOptions options);

}  // namespace harmonela
