#include "ffmpeg/ffmpeg.hpp"

#include <zlib.h>

#include <algorithm>
#include <exception>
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

}  // namespace harmonela::ffmpeg
