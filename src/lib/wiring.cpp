#include "lib/wiring.hpp"

#include "lib/commands.hpp"
#include "services/app/app_service.hpp"
#include "services/db/db_service.hpp"
#include "services/events/events_service.hpp"
#include "services/fs/fs_service.hpp"
#include "services/http/http_service.hpp"
#include "services/path/path_service.hpp"
#include "services/process/process_service.hpp"
#include "services/secrets/secrets_service.hpp"
#include "services/updater/release.hpp"
#include "services/updater/updater_service.hpp"

namespace harmonela {

HostServices register_host_services(CommandRegistry& registry, ServiceContext& ctx,
                                    const AppIdentity& identity, const std::string& framework_version,
                                    ProcessControl control, const UpdaterSettings& updater,
                                    const std::filesystem::path& install_dir, NowPlayingSink now_playing) {
  HostServices services;
  // The fixed order: process, database, HTTP, files, updater, process
  // control, media keys (and the desktop's media controls); then the
  // framework's own.
  auto processes = register_process_service(registry, ctx);
  register_db_service(registry, ctx);
  auto http = register_http_service(registry, ctx);
  register_fs_service(registry, ctx);
  auto updates = register_updater_service(
      registry, http, UpdaterConfig{updater.endpoint, updater.pubkey, identity.version, release::this_platform(), install_dir, {}});
  register_process_control_service(registry, std::move(control));
  register_now_playing_service(registry, std::move(now_playing));
  register_path_service(registry, ctx);
  register_secrets_service(registry, ctx);
  register_events_service(registry, ctx);
  register_app_service(registry, identity, framework_version);
  register_resources_service(registry, updates);
  // The program's own commands download with the host's HTTP client.
  register_program_commands(registry, ctx, http);
  services.keep_alive = processes;
  // The one end of every service: no transfer holds the exit up (a stalled
  // server would otherwise keep the process after its window closed), no
  // child outlives the application.
  services.shutdown = [processes, http] {
    http->shutdown();
    processes->shutdown();
  };
  return services;
}

}  // namespace harmonela
