#include "lib/wiring.hpp"

#include "lib/commands.hpp"
#include "services/app/app_service.hpp"
#include "services/events/events_service.hpp"
#include "services/fs/fs_service.hpp"
#include "services/path/path_service.hpp"

namespace harmonela {

HostServices register_host_services(CommandRegistry& registry, ServiceContext& ctx,
                                    const AppIdentity& identity, const std::string& framework_version,
                                    ProcessControl control) {
  HostServices services;
  register_program_commands(registry);
  // The fixed order: process, database, HTTP, files, updater, process
  // control, media keys; then the framework's own.
  register_fs_service(registry, ctx);
  register_process_control_service(registry, std::move(control));
  register_path_service(registry, ctx);
  register_events_service(registry, ctx);
  register_app_service(registry, identity, framework_version);
  return services;
}

}  // namespace harmonela
