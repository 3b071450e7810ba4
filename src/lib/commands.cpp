/*
 * Binds three command names to the tool functions, turning each resulting path into JSON and
 * passing errors on unchanged. Handlers copy the directories, and the installing ones share
 * ownership of the HTTP client, so they can run after registration returns.
 */
#include "lib/commands.hpp"

#include "ffmpeg/ffmpeg.hpp"
#include "yt_dlp/yt_dlp.hpp"

namespace harmonela {

void register_program_commands(CommandRegistry& registry, const ServiceContext& ctx,
                               std::shared_ptr<HttpService> http) {
  using Ensure = Result<std::string> (*)(const AppDirs&, HttpService&);
  const std::pair<const char*, Ensure> commands[] = {{"ensure_ffmpeg", ffmpeg::ensure},
                                                     {"ensure_yt_dlp", yt_dlp::ensure}};
  for (const auto& [name, ensure] : commands) {
    // `ensure = ensure` copies the function pointer; before C++20 a structured binding cannot be
    // captured by name alone.
    registry.add(name, [dirs = ctx.dirs, http, ensure = ensure](const Call&) -> Result<Json> {
      auto path = ensure(dirs, *http);
      if (!path) return path.error();
      return Json(std::move(path).value());
    });
  }
  registry.add("prepare_export", [dirs = ctx.dirs](const Call& call) -> Result<Json> {
    auto name = arg_string(call.args, "fileName");
    if (!name) return name.error();
    auto target = ffmpeg::prepare_export(dirs, name.value());
    if (!target) return target.error();
    return Json(std::move(target).value());
  });
}

}  // namespace harmonela
