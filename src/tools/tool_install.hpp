#pragma once
// Installs an external tool on first use: a pinned release asset is
// downloaded with the host's own HTTP client, checked against its built-in
// SHA-256 digest before anything touches the disk, and put in place as an
// owner-only executable. The two tools differ in their release, their
// status message and whether the asset is compressed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/app_dirs.hpp"
#include "runtime/result.hpp"
#include "services/http/http_service.hpp"

namespace harmonela {

using ToolBytes = std::vector<std::uint8_t>;

struct ToolRelease {
  std::string base_url;  // the publisher's release-download address, up to the tag
  std::string tag;
  std::string asset;
  std::string digest;  // expected SHA-256 of the asset, 64 lower-case hex digits
};

struct ToolInstall {
  std::string name;  // the installed file's name, also the name in messages
  ToolRelease release;
  // The message for a status outside 200-299 ("404 Not Found" is passed in).
  std::function<std::string(const std::string& status)> status_message;
  // Turns the checked asset into the program; empty when the asset is it.
  std::function<Result<ToolBytes>(ToolBytes)> unpack;
};

// Every asset is downloaded whole into memory; nothing of that size is a
// tool of ours, so a longer body is refused.
inline constexpr std::size_t kToolBodyLimit = 128u << 20;
// One stalled or crawling download would hold the interface's shared
// pending call, and every download and look-up waiting on it.
inline constexpr std::chrono::minutes kToolDownloadLimit{10};

// "$APPLOCALDATA/bin/<file>", or "falha ao resolver appLocalDataDir: ...".
Result<std::filesystem::path> tool_bin_path(const AppDirs& dirs, const std::string& file_name);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(const ToolBytes& bytes);

// Makes sure the tool is installed at `path` and answers that path as text.
// A non-empty regular file there is used as it is, without any request.
Result<std::string> ensure_tool(const ToolInstall& tool, const Result<std::filesystem::path>& path,
                                HttpService& http, HostGetLimits limits = {kToolBodyLimit, kToolDownloadLimit});

}  // namespace harmonela
