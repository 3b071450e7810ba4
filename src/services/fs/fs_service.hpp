#pragma once
// File operations for the interface, confined to the application's own
// directories: every path goes through FsScope before it is touched, and the
// checked (resolved) path is the one used.
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/fs/fs_scope.hpp"

namespace harmonela {

// The scope of the file service: the five application directories, without
// the installed tools' directory.
FsScope app_fs_scope(const AppDirs& dirs);

void register_fs_service(CommandRegistry& registry, ServiceContext& context);

}  // namespace harmonela
