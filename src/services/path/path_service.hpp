#pragma once
// Where the application keeps its files, and path text helpers for the
// interface (joining, normalising, splitting). The helpers work on text only:
// they never touch the disk and never grant access; FsScope does that.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_dirs.hpp"
#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"

namespace harmonela {

// The application's identifier, which names its directories.
inline constexpr const char* kAppIdentifier = "com.harmonela.app";

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The application directories on the XDG base directories and the user's
// Downloads directory, from the given environment (and, for Downloads, the
// user-dirs.dirs file in the configuration home). Pure apart from reading
// that one file, so that tests can hand it any environment.
AppDirs resolve_app_dirs(const EnvLookup& env);
// The same over the real environment; HOME falls back to the password entry.
AppDirs resolve_app_dirs();

// Text operations behind the path.* commands, exposed for other host code.
std::string normalize_path(std::string_view path);
std::string dirname_of(std::string_view path);
std::string basename_of(std::string_view path);
std::string extname_of(std::string_view path);

void register_path_service(CommandRegistry& registry, ServiceContext& context);

}  // namespace harmonela
