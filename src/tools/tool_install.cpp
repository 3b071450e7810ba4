#include "tools/tool_install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/unique_fd.hpp"

namespace harmonela {
namespace fs = std::filesystem;

namespace {

std::string os_reason(int err) { return std::strerror(err); }

// The status as people know it: "404 Not Found".
std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (const char* phrase = reason_phrase(status); *phrase) text += std::string(" ") + phrase;
  return text;
}

// Writes the program beside its final place, owner-only and flushed to disk:
// an installed tool is never checked again, so a file cut short by a power
// cut must never reach the installed name.
Result<void> write_partial(const fs::path& partial, const ToolBytes& bytes) {
  auto write_error = [&](int err) { return make_error("falha ao escrever " + partial.string() + ": " + os_reason(err)); };
  // A fresh file, never one reached through whatever an earlier attempt left.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return write_error(errno);
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return write_error(errno);
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_error(errno);
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return make_error("falha lendo metadata: " + os_reason(errno));
  // Exactly rwx for the owner: no set-id, sticky, group or other bits.
  if (::fchmod(fd.fd, 0700) != 0) return make_error("falha em chmod 700: " + os_reason(errno));
  if (::fsync(fd.fd) != 0) return write_error(errno);
  return {};
}

}  // namespace

Result<fs::path> tool_bin_path(const AppDirs& dirs, const std::string& file_name) {
  if (dirs.local_data.empty() || !dirs.local_data.is_absolute())
    return make_error("falha ao resolver appLocalDataDir: nenhuma pasta pessoal (HOME) definida");
  return dirs.local_data / "bin" / file_name;
}

std::string sha256_hex(const ToolBytes& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sizeof digest * 2);
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

Result<std::string> ensure_tool(const ToolInstall& tool, const Result<fs::path>& resolved, HttpService& http,
                                HostGetLimits limits) {
  if (!resolved) return resolved.error();
  const fs::path& path = resolved.value();

  // Installed already: used as it is, neither its digest nor its mode checked.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path.string();

  const ToolRelease& release = tool.release;
  const std::string url = release.base_url + release.tag + "/" + release.asset;

  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("falha ao criar diretório " + dir.string() + ": " + ec.message());

  auto answer = http.get(url, limits);
  if (!answer) return make_error("falha de rede ao baixar " + tool.name + ": " + answer.error().message);
  HostGetAnswer& got = answer.value();
  if (got.status < 200 || got.status > 299) return make_error(tool.status_message(status_text(got.status)));
  if (got.body_error) return make_error("falha lendo bytes do " + tool.name + ": " + *got.body_error);

  // Checked before anything is written.
  const std::string digest = sha256_hex(got.body);
  if (digest != release.digest)
    return make_error("hash do " + tool.name + " não bate (esperado " + release.digest + ", obtido " + digest +
                      ") — release pode ter sido alterada");

  ToolBytes program = std::move(got.body);
  if (tool.unpack) {
    auto unpacked = tool.unpack(std::move(program));
    if (!unpacked) return unpacked.error();
    program = std::move(unpacked).value();
  }

  fs::path partial = path;
  partial += ".partial";
  if (auto written = write_partial(partial, program); !written) return written.error();
  if (::rename(partial.c_str(), path.c_str()) != 0)
    return make_error("falha ao mover " + partial.string() + " → " + path.string() + ": " + os_reason(errno));
  // The new name itself reaches the disk too.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.fd >= 0) ::fsync(d.fd);
  return path.string();
}

}  // namespace harmonela
