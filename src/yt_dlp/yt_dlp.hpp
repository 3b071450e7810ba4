#pragma once
// yt-dlp, installed on first use: the release asset is the program itself.
#include <filesystem>

#include "runtime/app_dirs.hpp"
#include "runtime/result.hpp"
#include "services/http/http_service.hpp"
#include "tools/tool_install.hpp"

namespace harmonela::yt_dlp {

// "$APPLOCALDATA/bin/yt-dlp".
Result<std::filesystem::path> bin_path(const AppDirs& dirs);

// The release of this build (its build settings).
ToolRelease pinned_release();

// How yt-dlp is installed from `release`.
ToolInstall installer(ToolRelease release);

// The `ensure_yt_dlp` command: the installed path as text, or the message.
Result<std::string> ensure(const AppDirs& dirs, HttpService& http);

}  // namespace harmonela::yt_dlp
