#include "ffmpeg/ffmpeg.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <system_error>
#include <thread>

#include "build_config.hpp"

namespace harmonela::ffmpeg {

namespace {

std::string decode_error(const std::string& reason) { return "falha descomprimindo gz do ffmpeg: " + reason; }

// Decoding is long CPU work: it gets a thread of its own, so the worker pool
// keeps serving the interface meanwhile.
Result<ToolBytes> gunzip_on_own_thread(ToolBytes gz) {
  Result<ToolBytes> out = make_error("task de descompressão falhou: erro desconhecido");
  std::thread worker([&] {
    try {
      out = gunzip_first_member(gz);
    } catch (const std::exception& e) {
      out = make_error(std::string("task de descompressão falhou: ") + e.what());
    } catch (...) {
    }
  });
  worker.join();
  return out;
}

// Whether `stem` comes out of the export-name rule unchanged: none of the
// replaced characters, no trailing dots or spaces, no white space at either
// end, not empty, not a bare device name. Names the rule cannot give are
// refused, whatever else they would name.
bool export_stem_ok(std::string_view stem) {
  using namespace std::string_view_literals;
  if (stem.empty() || stem.find_first_of("/\\:*?\"<>|\0"sv) != std::string_view::npos)
    return false;
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (space(stem.front()) || space(stem.back()) || stem.back() == '.') return false;
  std::string upper(stem);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end()) return false;
  const bool numbered = upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                        upper[3] >= '1' && upper[3] <= '9';
  return !numbered;
}

}  // namespace

Result<std::filesystem::path> bin_path(const AppDirs& dirs) { return tool_bin_path(dirs, "ffmpeg"); }

ToolRelease pinned_release() {
  return {build::kFfmpegBaseUrl, build::kFfmpegTag, build::kFfmpegAsset, build::kFfmpegDigest};
}

ToolInstall installer(ToolRelease release) {
  ToolInstall tool;
  tool.name = "ffmpeg";
  tool.status_message = [asset = release.asset, tag = release.tag](const std::string& status) {
    return "download retornou HTTP " + status + " — asset " + asset + " pode não existir na tag " + tag;
  };
  tool.unpack = gunzip_on_own_thread;
  tool.release = std::move(release);
  return tool;
}

Result<ToolBytes> gunzip_first_member(const ToolBytes& gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return make_error(decode_error("zlib não iniciou"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  ToolBytes out;
  out.reserve(kOutputReserve);
  unsigned char piece[64 * 1024];
  std::size_t read = 0;
  for (;;) {
    if (z.avail_in == 0) {
      if (read == gz.size()) return make_error(decode_error("dados gzip terminaram antes do fim do arquivo"));
      const std::size_t n = std::min(kReadSize, gz.size() - read);
      z.next_in = const_cast<Bytef*>(gz.data() + read);
      z.avail_in = static_cast<uInt>(n);
      read += n;
    }
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return make_error(decode_error(z.msg ? z.msg : "gzip inválido"));
    const std::size_t produced = sizeof piece - z.avail_out;
    // Refused on reaching the limit, even when the member would end there.
    if (out.size() + produced >= kOutputLimit)
      return make_error("ffmpeg descompactado excedeu o limite de " + std::to_string(kOutputLimit) +
                        " bytes — release possivelmente maliciosa");
    out.insert(out.end(), piece, piece + produced);
    if (rc == Z_STREAM_END) return out;  // only the first member counts
  }
}

Result<std::string> ensure(const AppDirs& dirs, HttpService& http) {
  return ensure_tool(installer(pinned_release()), bin_path(dirs), http);
}

Result<std::string> prepare_export(const AppDirs& dirs, std::string_view file_name) {
  static constexpr std::string_view kExtension = ".mp3";
  // One name in one folder: longer than the system allows for a name fails
  // here rather than inside ffmpeg.
  const bool named = file_name.size() > kExtension.size() && file_name.size() <= 255 &&
                     file_name.substr(file_name.size() - kExtension.size()) == kExtension &&
                     export_stem_ok(file_name.substr(0, file_name.size() - kExtension.size()));
  if (!named) return make_error("nome de arquivo inválido para exportação: " + std::string(file_name));
  if (dirs.downloads.empty()) return make_error("pasta de downloads desconhecida: sem diretório home");

  std::error_code ec;
  std::filesystem::create_directories(dirs.downloads, ec);
  if (ec || !std::filesystem::is_directory(dirs.downloads, ec))
    return make_error("não foi possível criar a pasta de downloads " + dirs.downloads.string() + ": " +
                      (ec ? ec.message() : "o caminho existe e não é uma pasta"));
  return (dirs.downloads / file_name).string();
}

}  // namespace harmonela::ffmpeg
