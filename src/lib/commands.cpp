/*
 * Registers five commands, each a lambda that reads its arguments, runs one ffmpeg or yt_dlp
 * function and turns the outcome into JSON, passing an error on unchanged. Each lambda holds its
 * own copy of the directories, and the two installers share ownership of the HTTP client, so no
 * call reaches back to `ctx` after registration.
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
    // `ensure = ensure` copies the function pointer, since the table is local and gone once
    // registration returns.
    registry.add(name, [dirs = ctx.dirs, http, ensure = ensure](const Call&) -> Result<Json> {
      auto path = ensure(dirs, *http);
      if (!path) return path.error();
      return Json(std::move(path).value());
    });
  }
  // The mp3 export: a working file for ffmpeg, then moved to a free name,
  // or thrown away.
  registry.add("prepare_export", [dirs = ctx.dirs](const Call&) -> Result<Json> {
    auto temp = ffmpeg::prepare_export(dirs);
    if (!temp) return temp.error();
    return Json(std::move(temp).value());
  });
  registry.add("finish_export", [dirs = ctx.dirs](const Call& call) -> Result<Json> {
    // Both arguments are read before the move, so a call lacking either fails with the working
    // file untouched.
    auto temp = arg_string(call.args, "temp");
    if (!temp) return temp.error();
    auto name = arg_string(call.args, "fileName");
    if (!name) return name.error();
    auto written = ffmpeg::finish_export(dirs, temp.value(), name.value());
    if (!written) return written.error();
    return Json(std::move(written).value());
  });
  registry.add("discard_export", [dirs = ctx.dirs](const Call& call) -> Result<Json> {
    auto temp = arg_string(call.args, "temp");
    if (!temp) return temp.error();
    if (auto gone = ffmpeg::discard_export(dirs, temp.value()); !gone) return gone.error();
    // Success carries no value, so the answer is null.
    return Json(nullptr);
  });
}

}  // namespace harmonela
