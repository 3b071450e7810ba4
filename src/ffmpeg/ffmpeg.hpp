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

// The mp3 export never replaces a file and never writes through a link:
// ffmpeg writes into a private folder of its own in the user's download
// folder, and the file is then moved to the first free name there.
//
// The `prepare_export` command: makes the download folder when it is missing
// (ffmpeg creates no folders, and the interface's file access does not reach
// there) and in it a fresh working folder (mkdtemp: 0700, random name);
// answers the working file's path, "<folder>/out.mp3", for ffmpeg to write.
// Working folders an export cut short left there over an hour ago go first.
Result<std::string> prepare_export(const AppDirs& dirs);

// The `finish_export` command: moves the working file `temp` to the first
// free name of "<stem>.mp3", "<stem> (2).mp3", … in the download folder, for
// a `file_name` "<stem>.mp3" that the interface's export-name rule gives; a
// name too long for the file system is shortened (never inside a character).
// Answers the path written; the working folder goes.
Result<std::string> finish_export(const AppDirs& dirs, std::string_view temp, std::string_view file_name);

// The `discard_export` command: removes the working file `temp` (when ffmpeg
// wrote one) and its folder, after a failed export.
Result<void> discard_export(const AppDirs& dirs, std::string_view temp);

}  // namespace harmonela::ffmpeg
