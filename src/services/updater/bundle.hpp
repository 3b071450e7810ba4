#pragma once
// The installed application directory and the update archives that replace
// it. An archive is a gzip tar of the directory's content (the executable,
// "VERSION" and the icons, see README.md). Only plain files, directories and
// links that stay inside the directory are taken, each name once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/result.hpp"

namespace harmonela::bundle {

// The file at the top of every installed directory and every archive that
// names the version it holds.
inline constexpr const char* kVersionFile = "VERSION";
// The executable at the top of both.
inline constexpr const char* kExecutable = "harmonela_desktop";

// Archives are read from an open file (the downloaded archive), by offset:
// several readers of one file never disturb each other.

// Reads the whole archive without writing anything: fails for an entry that
// would land outside the directory, is of another kind, repeats a name, or
// would replace or go through what an earlier entry made; answers the text
// of "VERSION" (trimmed), which must be there as a plain file, as must the
// executable, runnable by its owner.
Result<std::string> inspect(int archive_fd);

// Called after each entry has been written, with its path inside the
// directory; lets a caller watch the unpacking.
using EntryWritten = std::function<void(const std::string& path)>;

// Unpacks the archive into `dir` (which must exist and be empty), with the
// same refusals as inspect(), made before anything of the entry is written.
Result<void> unpack(int archive_fd, const std::filesystem::path& dir, const EntryWritten& written = {});

// Replaces the content of the installed directory `installed` with the
// archive, which must hold `version`. One replacement at a time, across
// processes: a lock file beside `installed` is held from the clean-up of
// siblings left by an attempt that stopped halfway to the removal of the old
// version. When `installed` already holds `version` or a newer one (another
// window installed it meanwhile), nothing is done. The archive is unpacked
// into a sibling directory that is checked right before it trades places
// with `installed` in one atomic rename: it must still be the directory this
// call made and hold "VERSION" with `version` and the executable. A failure
// or a crash at any moment leaves one complete version at `installed`.
Result<void> replace(const std::filesystem::path& installed, int archive_fd, const std::string& version,
                     const EntryWritten& written = {});

// The lock file's name, beside the installed directory.
inline constexpr const char* kLockFile = ".harmonela-install.lock";

// The mark a system package leaves in the directory it installs: one line
// naming the package. The system's package manager owns that copy, so the
// updater leaves it alone even for a user who could write there (root).
inline constexpr const char* kPackageMark = "SYSTEM_PACKAGE";

// Why `dir` cannot be replaced by this user, or empty when it can: it must
// hold "VERSION" (an installed copy, not a build folder), carry no package
// mark, and be writable, as must the folder around it.
std::string why_not_replaceable(const std::filesystem::path& dir);

}  // namespace harmonela::bundle
