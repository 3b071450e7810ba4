#pragma once
// The installed application directory and the update archives that replace
// it. An archive is a gzip tar of the directory's content (the executable,
// "VERSION" and the icons, see README.md). Only plain files, directories and
// links that stay inside the directory are taken.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace harmonela::bundle {

// The file at the top of every installed directory and every archive that
// names the version it holds.
inline constexpr const char* kVersionFile = "VERSION";
// The executable at the top of both.
inline constexpr const char* kExecutable = "harmonela_desktop";

// Reads the whole archive without writing anything: fails for an entry that
// would land outside the directory or is of another kind, and answers the
// text of "VERSION" (trimmed), which must be there, as must the executable.
Result<std::string> inspect(std::span<const std::uint8_t> archive);

// Unpacks the archive into `dir` (which must exist and be empty), with the
// same refusals as inspect().
Result<void> unpack(std::span<const std::uint8_t> archive, const std::filesystem::path& dir);

// Replaces the content of the installed directory `installed` with the
// archive: it is unpacked into a sibling directory, which then trades places
// with `installed` in one atomic rename, and the old version is removed. A
// crash at any moment leaves one complete version at `installed`. Siblings
// left by an earlier attempt that stopped halfway are removed first.
Result<void> replace(const std::filesystem::path& installed, std::span<const std::uint8_t> archive);

// Why `dir` cannot be replaced by this user, or empty when it can: it must
// hold "VERSION" (an installed copy, not a build folder) and be writable,
// as must the folder around it.
std::string why_not_replaceable(const std::filesystem::path& dir);

}  // namespace harmonela::bundle
