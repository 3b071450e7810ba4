/*
 * Fits the shared tool installer to yt-dlp with a file name, the build's pinned release and a
 * status message; with no unpack step set, the verified download is installed unchanged.
 */
#include "yt_dlp/yt_dlp.hpp"

#include "build_config.hpp"

namespace harmonela::yt_dlp {

Result<std::filesystem::path> bin_path(const AppDirs& dirs) { return tool_bin_path(dirs, "yt-dlp"); }

ToolRelease pinned_release() {
  return {build::kYtDlpBaseUrl, build::kYtDlpTag, build::kYtDlpAsset, build::kYtDlpDigest};
}

ToolInstall installer(ToolRelease release) {
  ToolInstall tool;
  tool.name = "yt-dlp";
  // The tag is copied into the lambda before release is moved from below.
  tool.status_message = [tag = release.tag](const std::string& status) {
    return "download retornou HTTP " + status + " — release " + tag + " pode não existir";
  };
  tool.release = std::move(release);
  return tool;
}

Result<std::string> ensure(const AppDirs& dirs, HttpService& http) {
  return ensure_tool(installer(pinned_release()), bin_path(dirs), http);
}

}  // namespace harmonela::yt_dlp
