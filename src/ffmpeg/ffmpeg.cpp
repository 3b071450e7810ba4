#include "ffmpeg/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "build_config.hpp"
#include "runtime/unique_fd.hpp"
#include "services/process/command_shapes.hpp"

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

constexpr std::string_view kExtension = ".mp3";
// "<stem> (2).mp3" up to this number: a folder holding that many copies of
// one title is given up on rather than searched for ever.
constexpr int kMaxNumbered = 9999;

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

// `stem` cut to at most `max_bytes` bytes, on a character boundary, and
// without the dots and spaces the cut may leave at its end (the export-name
// rule gives no name ending so).
std::string shortened(std::string_view stem, std::size_t max_bytes) {
  std::string_view cut = utf8_prefix(stem, max_bytes);
  while (!cut.empty() && (cut.back() == '.' || std::isspace(static_cast<unsigned char>(cut.back()))))
    cut.remove_suffix(1);
  return std::string(cut);
}

// Moves `from` to `to` only when nothing has that name, in one step, so no
// file or link can take the name between a look and the move. 0, or the errno
// (EEXIST when the name is taken).
int move_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef __linux__
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without that rename: a new link fails on any existing
  // name as well; then the working name goes.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

// A working folder this old belongs to no export still running (one takes
// seconds): an export cut short by a crash or a power cut left it behind.
constexpr auto kStaleExportAge = std::chrono::hours(1);

bool newer_than(const struct stat& st, std::chrono::system_clock::time_point limit) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return modified > limit;
}

// Removes the working folders earlier exports left in `downloads`: only a
// folder of the host's own naming and making (this user's, closed to
// others), holding nothing but ffmpeg's file or nothing at all, and untouched
// for an hour. Anything else there is the user's and stays; failures only
// leave clutter, so they are not reported.
void sweep_stale_exports(const std::filesystem::path& downloads) {
  UniqueFd dir(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  const auto limit = std::chrono::system_clock::now() - kStaleExportAge;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(downloads, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_export_folder_name(name)) continue;
    UniqueFd work(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (work.fd < 0 || ::fstat(work.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        newer_than(st, limit))
      continue;
    struct stat file{};
    if (::fstatat(work.fd, kExportFileName.data(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(file.st_mode) || newer_than(file, limit)) continue;
      ::unlinkat(work.fd, kExportFileName.data(), 0);
    }
    // Fails, and keeps the folder, when anything else is inside.
    ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR);
  }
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

Result<std::string> prepare_export(const AppDirs& dirs) {
  if (dirs.downloads.empty()) return make_error("pasta de downloads desconhecida: sem diretório home");
  std::error_code ec;
  std::filesystem::create_directories(dirs.downloads, ec);
  if (ec || !std::filesystem::is_directory(dirs.downloads, ec))
    return make_error("não foi possível criar a pasta de downloads " + dirs.downloads.string() + ": " +
                      (ec ? ec.message() : "o caminho existe e não é uma pasta"));
  sweep_stale_exports(dirs.downloads);
  // The same text as the working-file rule reads it.
  std::string folder =
      (dirs.downloads.lexically_normal() / (std::string(kExportFolderPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(folder.data()))
    return make_error("não foi possível criar a pasta de exportação em " + dirs.downloads.string() + ": " +
                      std::strerror(errno));
  return folder + "/" + std::string(kExportFileName);
}

Result<std::string> finish_export(const AppDirs& dirs, std::string_view temp, std::string_view file_name) {
  const bool named = file_name.size() > kExtension.size() && file_name.ends_with(kExtension) &&
                     export_stem_ok(file_name.substr(0, file_name.size() - kExtension.size()));
  if (!named) return make_error("nome de arquivo inválido para exportação: " + std::string(utf8_prefix(file_name, 300)));
  const std::string_view stem = file_name.substr(0, file_name.size() - kExtension.size());
  auto folder = export_work_folder(dirs.downloads, temp);
  if (!folder) return folder.error();

  auto failed = [&](int err) {
    return make_error("não foi possível salvar o mp3 em " + dirs.downloads.string() + ": " + std::strerror(err));
  };
  UniqueFd downloads(::open(dirs.downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (downloads.fd < 0) return failed(errno);
  // Not through a link, even one put in place after the check.
  UniqueFd work(::openat(downloads.fd, folder.value().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (work.fd < 0) return failed(errno);
  struct stat st{};
  if (::fstatat(work.fd, kExportFileName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return make_error("arquivo de exportação inválido: não é um arquivo comum");

  const long name_max = ::fpathconf(downloads.fd, _PC_NAME_MAX);
  const std::size_t limit =
      name_max > 0 && name_max < NAME_MAX ? static_cast<std::size_t>(name_max) : std::size_t{NAME_MAX};
  for (int n = 1; n <= kMaxNumbered; ++n) {
    const std::string suffix = n == 1 ? "" : " (" + std::to_string(n) + ")";
    const std::string name = shortened(stem, limit - suffix.size() - kExtension.size()) + suffix +
                             std::string(kExtension);
    const int err = move_without_replacing(work.fd, kExportFileName.data(), downloads.fd, name.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return failed(err);
    // The file is in place; an empty folder left behind is only clutter.
    ::unlinkat(downloads.fd, folder.value().c_str(), AT_REMOVEDIR);
    return (dirs.downloads / name).string();
  }
  return make_error("não há nome livre para o mp3 em " + dirs.downloads.string());
}

Result<void> discard_export(const AppDirs& dirs, std::string_view temp) {
  auto folder = export_work_folder(dirs.downloads, temp);
  if (!folder) return folder.error();
  auto failed = [&](int err) {
    return make_error("não foi possível remover o arquivo de exportação " + std::string(temp) + ": " +
                      std::strerror(err));
  };
  UniqueFd downloads(::open(dirs.downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (downloads.fd < 0) return failed(errno);
  {
    UniqueFd work(::openat(downloads.fd, folder.value().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (work.fd < 0) return failed(errno);
    // ffmpeg may have failed before writing anything.
    if (::unlinkat(work.fd, kExportFileName.data(), 0) != 0 && errno != ENOENT) return failed(errno);
  }
  if (::unlinkat(downloads.fd, folder.value().c_str(), AT_REMOVEDIR) != 0) return failed(errno);
  return {};
}

}  // namespace harmonela::ffmpeg
