#pragma once
#include "runtime/registry.hpp"

namespace harmonela {

// The program's own commands: `ensure_ffmpeg` and `ensure_yt_dlp`.
void register_program_commands(CommandRegistry& registry);

}  // namespace harmonela
