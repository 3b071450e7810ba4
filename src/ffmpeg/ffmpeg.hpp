#pragma once
// ffmpeg, installed on first use from a static build published as a gzip
// file: the digest is of the gzip file, the installed program is its first
// member decoded.
#include <filesystem>
#include <string_view>

#include "runtime/app_dirs.hpp"
#include "runtime/result.hpp"
#include "services/http/http_service.hpp"
#include "tools/tool_install.hpp"

namespace harmonela::ffmpeg {

// A decoded program of this size or more is refused: no real build comes
// near it, and it bounds memory against a hostile archive.
inline constexpr std::size_t kOutputLimit = 134'217'728;     // 128 MiB
inline constexpr std::size_t kOutputReserve = 83'886'080;    // 80 MiB, so a real build never reallocates
inline constexpr std::size_t kReadSize = 32'768;

// "$APPLOCALDATA/bin/ffmpeg".
Result<std::filesystem::path> bin_path(const AppDirs& dirs);

// The release of this build (its build settings).
ToolRelease pinned_release();

// How ffmpeg is installed from `release`.
ToolInstall installer(ToolRelease release);

// The first gzip member of `gz`, decoded on the calling thread.
Result<ToolBytes> gunzip_first_member(const ToolBytes& gz);

// The `ensure_ffmpeg` command: the installed path as text, or the message.
Result<std::string> ensure(const AppDirs& dirs, HttpService& http);

// The `prepare_export` command: where an mp3 export named `file_name` goes,
// the user's download folder, made first when it is missing (ffmpeg creates
// no folders, and the interface's file access does not reach there). Only a
// name that the interface's export-name rule gives, followed by ".mp3", is
// accepted: one plain file name, so the answer never leaves that folder.
Result<std::string> prepare_export(const AppDirs& dirs, std::string_view file_name);

}  // namespace harmonela::ffmpeg
