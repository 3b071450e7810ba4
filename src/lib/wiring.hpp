#pragma once
// The host services, registered in their fixed order.
#include <filesystem>
#include <memory>

#include "lib/context.hpp"
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/now_playing/now_playing_service.hpp"
#include "services/process_control/process_control_service.hpp"

namespace harmonela {

// Services that hold resources needing an orderly end (child processes,
// servers) keep them here.
struct HostServices {
  std::shared_ptr<void> keep_alive;
  std::function<void()> shutdown = [] {};
};

HostServices register_host_services(CommandRegistry& registry, ServiceContext& ctx,
                                    const AppIdentity& identity, const std::string& framework_version,
                                    ProcessControl control, const UpdaterSettings& updater = {},
                                    const std::filesystem::path& install_dir = {},
                                    NowPlayingSink now_playing = {});

}  // namespace harmonela
