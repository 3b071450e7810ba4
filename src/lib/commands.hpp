#pragma once
#include <memory>

#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/http/http_service.hpp"

namespace harmonela {

// The program's own commands: `ensure_ffmpeg` and `ensure_yt_dlp`, which
// install the tools under the context's local data directory with `http`,
// and `prepare_export`, `finish_export` and `discard_export`, the mp3 export's
// steps in the user's download folder.
void register_program_commands(CommandRegistry& registry, const ServiceContext& ctx,
                               std::shared_ptr<HttpService> http);

}  // namespace harmonela
