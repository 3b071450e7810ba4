#include "lib/commands.hpp"

namespace harmonela {

void register_program_commands(CommandRegistry& registry) {
  // The tools are installed on first use; until their installers exist the
  // interface gets a clear answer instead of a hang.
  registry.add("ensure_ffmpeg", [](const Call&) -> Result<Json> {
    return make_error("instalação do ffmpeg ainda não disponível");
  });
  registry.add("ensure_yt_dlp", [](const Call&) -> Result<Json> {
    return make_error("instalação do yt-dlp ainda não disponível");
  });
}

}  // namespace harmonela
