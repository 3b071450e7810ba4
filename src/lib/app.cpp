#include "lib/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/context.hpp"
#include "lib/wiring.hpp"
#include "platform/webview_backend.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/events.hpp"
#include "runtime/media_keys.hpp"
#include "runtime/now_playing.hpp"
#include "runtime/worker_pool.hpp"
#include "services/media/media_server.hpp"
#include "services/path/path_service.hpp"

namespace harmonela {
namespace {

bool automation_requested(int argc, char** argv) {
#ifdef HARMONELA_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

std::string init_script(const std::string& media_base) {
  return "window.__HARMONELA__ = Object.freeze({ mediaBase: " + Json(media_base).dump() + " });";
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything could replace the file: an update installed while the
  // application runs is started by a restart through this path.
  const auto executable = installed_executable();
  BackendOptions options;
  options.automation = automation_requested(argc, argv);
  // Where the driver reaches this program; it is gone from the environment
  // once the web engine has started, so a restart under automation puts it
  // back and the restarted window answers the driver there again.
  const char* inspector_env = options.automation ? std::getenv("WEBKIT_INSPECTOR_SERVER") : nullptr;
  const std::string inspector_address = inspector_env ? inspector_env : "";
  options.application_id = AppIdentity{}.identifier;
  auto backend = make_platform_backend(options);

  // 1–2. The command handler and the host services, in their order.
  CommandRegistry registry;
  EventHub events;
  events.set_push([&backend](Json message) { backend->push(std::move(message)); });
  ServiceContext service_ctx{resolve_app_dirs(), &events};
  static bool restart_requested = false;
  ProcessControl control{
      [&backend](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
        (void)backend;
      },
      [&backend] {
        restart_requested = true;
        backend->quit();
      },
  };

  // 4. The static context. Its interface files are unpacked meanwhile: the
  // page asks for the first of them only once GTK and the web engine are
  // up, so the start does not wait for them here.
  InterfaceUnpacking unpacking;
  std::shared_ptr<StaticContext> context = build_static_context();

  HostServices services = register_host_services(registry, service_ctx, context->identity,
                                                  backend->framework_version(), control, context->updater,
                                                  executable ? executable.value().parent_path() : std::filesystem::path(),
                                                  [&backend](NowPlaying state) { backend->show_now_playing(std::move(state)); });
  WorkerPool pool(4, 64, release_freed_memory);
  Dispatcher dispatcher(registry, context->permissions, pool);

  // The message is read on the worker that runs the call.
  auto on_call = [&dispatcher, &backend](std::string body, CallOrigin origin,
                                         std::function<void(Result<Json>)> reply) {
    auto open_channel = [&backend](std::uint64_t id) -> ChannelPtr {
      struct PushChannel final : Channel {
        PushChannel(WebViewBackend* b, std::uint64_t id) : backend(b), id(id) {}
        void send(Json message) override {
          backend->push(Json{{"t", "c"}, {"id", id}, {"m", std::move(message)}});
        }
        WebViewBackend* backend;
        std::uint64_t id;
      };
      return std::make_shared<PushChannel>(backend.get(), id);
    };
    dispatcher.dispatch(std::move(body), std::move(origin), std::move(open_channel), std::move(reply));
  };

  // 5. Services that run on their own: the local-media server.
  MediaServer media(service_ctx.dirs, kAppOrigin);
  if (auto started = media.start(); !started) {
    std::fprintf(stderr, "harmonela: falha ao executar o aplicativo: %s\n", started.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }

  // The media keys' one handler, registered in the setup step below.
  MediaKeyHandler media_keys(emit_through(events));

  // 6. Run the loop; when it is ready, create the window, then the setup step.
  std::optional<Error> unpack_error;
  auto ran = backend->run([&]() -> Result<void> {
    auto assets = unpacking.take();
    if (!assets) {
      unpack_error = assets.error();
      backend->quit();
      return {};
    }
    context->assets = std::move(assets).value();
    // The desktop's media controls, before the window: the page's processes
    // start with the window and must find the player published already.
    // Without them (no session bus) the application runs on, as without
    // media keys.
    (void)backend->publish_media_controls(context->identity,
                                          [&events](const MediaRequest& request) { emit_media_request(events, request); });
    auto window = backend->create_window(context, init_script(media.base_url()), on_call);
    if (!window) return window;
    // Setup step. Without media keys (taken by another program, or no global
    // capture on this desktop) the application runs on: nothing to report.
    (void)backend->capture_media_keys([&media_keys](const MediaKeyInput& key) { return media_keys.handle(key); });
    return {};
  });
  services.shutdown();
  media.stop();
  if (unpack_error) {
    std::fprintf(stderr, "harmonela: could not build the application context: %s\n", unpack_error->message.c_str());
    return 101;
  }
  if (!ran) {
    std::fprintf(stderr, "harmonela: falha ao executar o aplicativo: %s\n", ran.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  if (restart_requested) {
    if (!executable) {
      std::fprintf(stderr, "harmonela: falha ao reiniciar: %s\n", executable.error().message.c_str());
      return 1;
    }
    if (!inspector_address.empty()) setenv("WEBKIT_INSPECTOR_SERVER", inspector_address.c_str(), 1);
    execv(executable.value().c_str(), argv);
    std::fprintf(stderr, "harmonela: falha ao reiniciar: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace harmonela
