// GTK 3 + WebKitGTK 4.1 backend.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/gtk/mpris_player.hpp"
#include "platform/gtk/x11_media_keys.hpp"
#include "platform/webview_backend.hpp"
#include "runtime/bridge_codec.hpp"

// The window's icon, drawn from the logo when the build is made.
extern "C" const unsigned char harmonela_window_icon_start[];
extern "C" const unsigned char harmonela_window_icon_end[];

namespace harmonela {
namespace {

constexpr const char* kIpcPath = "/__ipc";
constexpr gsize kMaxCallBody = 64u << 20;
// A page that dies again this soon after being loaded again is not loaded on
// the same route once more (first the index page, then not at all), so a
// page that kills its process at once cannot spin forever.
constexpr auto kQuickCrash = std::chrono::seconds(10);
constexpr const char* kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";

bool starts_with(const char* s, const std::string& prefix) {
  return s && std::strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

class GtkBackend final : public WebViewBackend {
 public:
  explicit GtkBackend(BackendOptions options) : options_(options) {}

  ~GtkBackend() override {
    if (app_) g_object_unref(app_);
  }

  Result<void> run(std::function<Result<void>()> on_ready) override {
    on_ready_ = std::move(on_ready);
    // Before GTK starts: the window's class (X11) and application id
    // (Wayland) come from it, and the desktop matches them to the launcher
    // entry of the same name.
    if (!options_.application_id.empty()) g_set_prgname(options_.application_id.c_str());
    // Not unique: each start is its own process, tests run several at once.
    app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkBackend*>(self)->activate();
                     }),
                     this);
    // No argv: the application takes no command-line options.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    give_engine_the_bus_back();
    if (ready_error_) return *ready_error_;
    if (status != 0) return make_error("event loop ended with status " + std::to_string(status));
    return {};
  }

  // The image is the bytes between the two linked symbols. One that does not decode is skipped
  // without failing create_window().
  void set_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    const auto size = static_cast<gsize>(harmonela_window_icon_end - harmonela_window_icon_start);
    if (gdk_pixbuf_loader_write(loader, harmonela_window_icon_start, size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  Result<void> create_window(std::shared_ptr<const StaticContext> ctx, std::string init_script,
                             CallHandler on_call) override {
    ctx_ = std::move(ctx);
    on_call_ = std::move(on_call);
    const WindowConfig& wc = ctx_->window;
    own_prefix_ = std::string(kAppOrigin) + "/";

    WebKitWebContext* web_context = webkit_web_context_new();
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkBackend*>(self)->automation_started(session);
                       }),
                       this);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    webkit_web_context_register_uri_scheme(
        web_context, kAppScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkBackend*>(self)->serve(request); },
        this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The player starts songs from timers and media keys, not only from a
    // click: without this the engine's default lets only silent media start
    // by itself (the setting for user gestures below is not enough alone).
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "website-policies", policies, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(web_context);

    // The page's own background, so nothing light flashes before it paints.
    GdkRGBA background{10 / 255.0, 10 / 255.0, 19 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // The page never opens other windows or leaves its origin.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkBackend::decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkBackend::web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkBackend::load_changed), this);
    // The page's window.close() (or a driver closing the window) is the user
    // closing the window: the application ends the usual way.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       gtk_window_close(static_cast<GtkBackend*>(self)->window_);
                     }),
                     this);

    // The page's processes are started by its first load, and they take far
    // longer to come up than the window below to be built: start them first.
    std::string url = own_prefix_ + "index.html";
    webkit_web_view_load_uri(view_, url.c_str());

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, wc.title.c_str());
    set_icon();
    gtk_window_set_default_size(window_, wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorations);
    // Until the web process paints, the window itself shows: give it the
    // page's background so the first frame is not a light flash.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0a0a13; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    if (wc.visible) {
      gtk_widget_show_all(GTK_WIDGET(window_));
      if (wc.focused) gtk_window_present(window_);
    }
    return {};
  }

  // Only the push that finds the queue empty schedules a flush; later ones join the batch. Three
  // pushes before the loop gets to it make one flush with an array of three, in order.
  void push(Json message) override {
    bool schedule = false;
    {
      std::lock_guard lock(push_mu_);
      schedule = pending_.empty();
      pending_.push_back(std::move(message));
    }
    if (schedule) {
      // On the main thread this can run flush_pushes() at once, inside the call. The lock has to
      // be released by now, because flush_pushes() takes the same mutex, which is not recursive.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer self) -> gboolean {
            static_cast<GtkBackend*>(self)->flush_pushes();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  Result<void> capture_media_keys(MediaKeyCallback on_key) override {
    // Kept also when grab() reports an error, because the keys that it did get are delivered
    // through this object.
    media_keys_ = std::make_unique<X11MediaKeys>(std::move(on_key));
    return media_keys_->grab();
  }

  Result<void> publish_media_controls(const AppIdentity& identity, MediaRequestCallback on_request) override {
    GError* err = nullptr;
    // The process's shared connection (the keyring's client goes through it
    // too), held for the whole run by the player.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string why = err && err->message ? err->message : "no session bus";
      g_clear_error(&err);
      return make_error("media controls: " + why);
    }
    std::string player;
    for (char c : identity.product_name)
      if (g_ascii_isalnum(c)) player += g_ascii_tolower(c);
    MprisPlayer::Identity id{identity.product_name, identity.identifier, "org.mpris.MediaPlayer2." + player};
    mpris_ = std::make_unique<MprisPlayer>(bus, std::move(id), std::move(on_request), [this] {
      if (window_) gtk_window_present(window_);
    });
    g_object_unref(bus);
    if (!mpris_->published()) {
      mpris_.reset();
      return make_error("media controls: the player could not be registered");
    }
    keep_engine_off_the_bus();
    return {};
  }

  void show_now_playing(NowPlaying state) override {
    if (mpris_) mpris_->show(std::move(state));
  }

  void quit() override {
    // app_ is read inside the callback, on the main thread, and not by the caller; before run()
    // has made it there is nothing to quit.
    g_main_context_invoke(
        nullptr,
        +[](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          if (b->app_) g_application_quit(G_APPLICATION(b->app_));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::string framework_version() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

 private:
  // GApplication may emit `activate` again; the flag, set before on_ready_ runs, keeps setup from
  // being done twice. An error is put aside for run(), since a signal handler cannot return it.
  void activate() {
    if (activated_) return;
    activated_ = true;
    auto r = on_ready_();
    if (!r) {
      ready_error_ = r.error();
      g_application_quit(G_APPLICATION(app_));
    }
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, ctx_->identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window there is.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkBackend*>(self)->view_;
                     }),
                     this);
  }

  // TRUE means the decision was made here, FALSE leaves it to WebKit's default. New windows are
  // refused whatever their address; a navigation with a null address is refused too.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* req =
          webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
      const char* uri = webkit_uri_request_get_uri(req);
      if (!starts_with(uri, static_cast<GtkBackend*>(self)->own_prefix_) &&
          !(uri && std::strcmp(uri, "about:blank") == 0)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // The page's process died (a crash, its memory limit): the window would
  // stay blank. Load the application again on the route it showed.
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "falhou"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "excedeu o limite de memória"
                                                                            : "foi encerrado";
    const auto now = std::chrono::steady_clock::now();
    // The reloads_ test covers the first death: last_reload_ is then still the clock's epoch,
    // which on a machine just started may be less than 10 seconds ago.
    const bool quick = b->reloads_ > 0 && now - b->last_reload_ < kQuickCrash;
    // Example: a first death gives 1 and the same route again; one 4 seconds later gives 2 and the
    // index page; another 4 seconds after that gives 3 and no load. A death 10 seconds or more
    // after the previous one starts again at 1.
    b->reloads_ = quick ? b->reloads_ + 1 : 1;
    b->last_reload_ = now;
    const char* shown = webkit_web_view_get_uri(view);
    std::string again = b->own_prefix_;
    // own_prefix_ alone asks for the path `/`, which the asset store answers with the index page.
    // The shown address is copied here, before the new load can replace WebKit's string.
    if (b->reloads_ == 1 && starts_with(shown, b->own_prefix_)) again = shown;
    if (b->reloads_ > 2) {
      std::fprintf(stderr, "[janela] o processo da página %s de novo logo após recarregar; não recarregado\n", why);
      std::fflush(stderr);
      return;
    }
    std::fprintf(stderr, "[janela] o processo da página %s; recarregando %s\n", why, again.c_str());
    std::fflush(stderr);
    b->recovering_ = true;
    webkit_web_view_load_uri(view, again.c_str());
  }

  // Says when the application is back after its page died.
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    // The flag singles out the load that follows a death; clearing it gives one message per
    // reload.
    if (event != WEBKIT_LOAD_FINISHED || !b->recovering_) return;
    b->recovering_ = false;
    std::fprintf(stderr, "[janela] aplicativo recarregado em %s\n", webkit_web_view_get_uri(view));
    std::fflush(stderr);
  }

  // The web engine publishes a player of its own for every page that plays
  // sound, named after the executable and without the launcher entry, and no
  // setting turns it off: two players for one program, the engine's answering
  // the desktop behind the player's back. Its processes find the session bus
  // through this variable as each of them starts (the page has none yet);
  // the host's own connection is made already and stays. Put back when the
  // loop ends, for a restart.
  void keep_engine_off_the_bus() {
    const char* address = g_getenv(kSessionBusVariable);
    bus_address_ = address ? std::optional<std::string>(address) : std::nullopt;
    engine_off_bus_ = true;
    g_setenv(kSessionBusVariable, "disabled:", TRUE);
  }

  void give_engine_the_bus_back() {
    if (!engine_off_bus_) return;
    engine_off_bus_ = false;
    if (bus_address_) g_setenv(kSessionBusVariable, bus_address_->c_str(), TRUE);
    else g_unsetenv(kSessionBusVariable);
  }

  // The page holds permissions only while the view shows our own origin.
  bool view_shows_own_content() const { return starts_with(webkit_web_view_get_uri(view_), own_prefix_); }

  // The whole address is checked first, since the path alone does not tell the host: another host
  // under the same scheme gets 404 even for the call path.
  void serve(WebKitURISchemeRequest* request) {
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string path = path_c ? path_c : "/";
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), own_prefix_)) {
      finish_bytes(request, 404, "text/plain; charset=utf-8", "not found");
      return;
    }
    if (path == kIpcPath) {
      serve_call(request);
      return;
    }
    const Asset* asset = ctx_->assets.for_request(path);
    if (!asset) {
      finish_bytes(request, 404, "text/plain; charset=utf-8", "not found");
      return;
    }
    // Served straight from the unpacked archive, which lives as long as the
    // application.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                static_cast<gssize>(asset->bytes.size()), nullptr);
    // The type carries a charset (`text/html; charset=utf-8`), so only its start is compared.
    bool html = asset->mime_type.rfind("text/html", 0) == 0;
    finish_stream(request, 200, asset->mime_type, stream, asset->bytes.size(), html);
    g_object_unref(stream);
  }

  // Refusals of method or size are answered here and do not reach on_call_. For the rest the
  // method returns without waiting for the reply.
  void serve_call(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) {
      finish_bytes(request, 405, "text/plain; charset=utf-8", "method not allowed");
      return;
    }
    CallOrigin origin;
    // Both must hold: the request comes from our view, and the view shows our origin at this
    // moment. Otherwise the call still goes on, with `origin` as constructed, so that the handler
    // can tell.
    if (webkit_uri_scheme_request_get_web_view(request) == view_ && view_shows_own_content()) {
      origin.window_label = ctx_->window.label;
      origin.local_content = true;
    }
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char buf[64 * 1024];
      for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
        if (body.size() > kMaxCallBody) {
          g_object_unref(in);
          finish_bytes(request, 413, "text/plain; charset=utf-8", "call too large");
          return;
        }
      }
      g_object_unref(in);
    }
    // Keeps the request alive until the answer is sent on the main thread, where the reference is
    // dropped. The reply must therefore be called exactly once: without it the request is not
    // released, and a second one would use a request already given back.
    g_object_ref(request);
    on_call_(std::move(body), origin, [this, request](Result<Json> result) {
      // Back to the main thread, where WebKit objects live.
      struct Done {
        GtkBackend* self;
        WebKitURISchemeRequest* request;
        Result<Json> result;
      };
      auto* done = new Done{this, request, std::move(result)};
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            auto* d = static_cast<Done*>(p);
            d->self->finish_call(d->request, d->result);
            g_object_unref(d->request);
            delete d;
            return G_SOURCE_REMOVE;
          },
          done, nullptr);
    });
  }

  void finish_call(WebKitURISchemeRequest* request, const Result<Json>& result) {
    if (!result) {
      finish_bytes(request, 400, "text/plain; charset=utf-8", result.error().message);
      return;
    }
    EncodedAnswer answer = encode_value(result.value());
    finish_bytes(request, 200, answer.content_type, std::move(answer.body));
  }

  void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body) {
    // The string belongs to the GBytes, which deletes it when its last user is done. The stream
    // holds the bytes and the response the stream, so the body outlives this method while WebKit
    // reads it.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish_stream(request, status, type, stream, g_bytes_get_size(bytes), false);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Assets, calls and errors are all answered through here. The stream stays the caller's to
  // unref.
  void finish_stream(WebKitURISchemeRequest* request, int status, const std::string& type, GInputStream* stream,
                     std::size_t length, bool with_csp) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The engine then holds to the declared type: a script whose extension mime_type_for() does
    // not know would be refused as application/octet-stream.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (with_csp) soup_message_headers_append(headers, "Content-Security-Policy", ctx_->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Takes the whole queue in one swap, so the lock is not held while the script is built and run.
  // A push after the swap finds the queue empty and schedules the next flush.
  void flush_pushes() {
    std::deque<Json> batch;
    {
      std::lock_guard lock(push_mu_);
      batch.swap(pending_);
    }
    // Before create_window() has made the view there is nowhere to deliver to, and the batch taken
    // above is discarded.
    if (batch.empty() || !view_) return;
    Json array = Json::array();
    for (auto& m : batch) array.push_back(std::move(m));
    // The batch travels as one JSON text inside a JS string literal.
    std::string script =
        "window.__harmonelaPush && window.__harmonelaPush(" + Json(to_wire_json(array)).dump() + ")";
    // The second encoding turned the wire text into a JS literal: `["a"]` becomes `"[\"a\"]"`. If
    // the page has not defined the function yet, the && ends the script there. No callback is
    // given, so the outcome is not reported.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  BackendOptions options_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string own_prefix_;
  std::shared_ptr<const StaticContext> ctx_;
  CallHandler on_call_;
  std::function<Result<void>()> on_ready_;
  std::optional<Error> ready_error_;
  bool activated_ = false;
  int reloads_ = 0;  // loads after a death of the page, counted while they come quickly
  bool recovering_ = false;
  std::chrono::steady_clock::time_point last_reload_;
  std::mutex push_mu_;
  std::deque<Json> pending_;
  std::unique_ptr<X11MediaKeys> media_keys_;
  // Set once before the page exists, read by the service's calls after.
  std::unique_ptr<MprisPlayer> mpris_;
  bool engine_off_bus_ = false;
  std::optional<std::string> bus_address_;  // the session bus variable before the run
};

}  // namespace

std::unique_ptr<WebViewBackend> make_platform_backend(BackendOptions options) {
  return std::make_unique<GtkBackend>(options);
}

}  // namespace harmonela
