#include "services/updater/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace harmonela::bundle {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSiblingPrefix = ".harmonela-update-";

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The entry's path relative to the directory ("a/b"), or an error for an
// absolute path or one with a ".." segment. Empty for the directory itself.
Result<std::string> relative_path(const char* name) {
  if (!name) return make_error("entrada sem nome no pacote");
  std::string_view p(name);
  if (!p.empty() && p.front() == '/') return make_error("entrada com caminho absoluto no pacote: " + std::string(p));
  std::string out;
  for (auto seg : segments(p)) {
    if (seg == "..") return make_error("entrada com \"..\" no pacote: " + std::string(p));
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// A link's target must stay inside the directory: relative, any ".." only
// at its start and no more of them than the link's own depth (the folders
// above a link are real folders, never links, see the secure flags below),
// then plain names.
Result<void> check_link_target(const std::string& entry, const char* target) {
  const std::string bad = "link que sai da pasta no pacote: " + entry;
  if (!target || !*target || target[0] == '/') return make_error(bad);
  std::size_t depth = segments(entry).size() - 1;
  bool names_started = false;
  std::size_t ups = 0;
  for (auto seg : segments(target)) {
    if (seg == "..") {
      if (names_started || ++ups > depth) return make_error(bad);
    } else {
      names_started = true;
    }
  }
  return {};
}

struct EntryInfo {
  std::string path;  // relative to the directory
  mode_t type = 0;
};

// The checks every entry passes, in inspect() and in unpack() alike.
Result<EntryInfo> check_entry(archive_entry* e) {
  auto rel = relative_path(archive_entry_pathname(e));
  if (!rel) return rel.error();
  EntryInfo info{rel.value(), archive_entry_filetype(e)};
  if (info.path.empty() && (info.type != AE_IFDIR || archive_entry_hardlink(e)))
    return make_error("entrada sem nome no pacote");
  if (const char* hard = archive_entry_hardlink(e)) {
    auto target = relative_path(hard);
    if (!target) return target.error();
    if (target.value().empty()) return make_error("link sem destino no pacote: " + info.path);
    return info;
  }
  switch (info.type) {
    case AE_IFREG:
    case AE_IFDIR:
      return info;
    case AE_IFLNK:
      if (auto ok = check_link_target(info.path, archive_entry_symlink(e)); !ok) return ok.error();
      return info;
    default:
      return make_error("entrada de tipo não aceito no pacote: " + info.path);
  }
}

Result<Reader> open_reader(std::span<const std::uint8_t> bytes) {
  Reader a(archive_read_new());
  if (!a) return make_error("sem memória para ler o pacote");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return make_error(std::string("pacote ilegível: ") + archive_error_string(a.get()));
  return a;
}

// Runs `each` over every entry after its checks; the reader is left at the
// entry's data.
template <class Each>
Result<void> walk(std::span<const std::uint8_t> bytes, Each&& each) {
  auto reader = open_reader(bytes);
  if (!reader) return reader.error();
  archive* a = reader.value().get();
  // Only a gzip-compressed tar is an update archive.
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return make_error(std::string("pacote ilegível: ") + archive_error_string(a));
    if (first && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      return make_error("o pacote não é um tar comprimido com gzip");
    first = false;
    auto info = check_entry(e);
    if (!info) return info.error();
    if (auto ok = each(a, e, info.value()); !ok) return ok;
  }
  if (first) return make_error("pacote vazio");
  return {};
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::strchr(" \t\r\n", s[start])) ++start;
  return s.substr(start);
}

}  // namespace

Result<std::string> inspect(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> version;
  bool executable = false;
  auto walked = walk(bytes, [&](archive* a, archive_entry*, const EntryInfo& info) -> Result<void> {
    if (info.type == AE_IFREG && info.path == kExecutable) executable = true;
    if (info.type == AE_IFREG && info.path == kVersionFile) {
      std::string text;
      char buf[256];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, n);
      if (n < 0) return make_error(std::string("pacote ilegível: ") + archive_error_string(a));
      version = trimmed(std::move(text));
    }
    return {};
  });
  if (!walked) return walked.error();
  if (!version) return make_error(std::string("o pacote não tem o arquivo ") + kVersionFile);
  if (!executable) return make_error(std::string("o pacote não tem o executável ") + kExecutable);
  return *version;
}

Result<void> unpack(std::span<const std::uint8_t> bytes, const fs::path& dir) {
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!out) return make_error("sem memória para gravar o pacote");
  // Never through a link already on disk, never above the target: the
  // checks above hold also against what earlier entries of the same archive
  // made. (Absolute names are refused by those checks; the names written
  // here are absolute because they are prefixed with `dir`.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto failed = [&](const char* what) {
    const char* why = archive_error_string(out.get());
    return make_error(std::string(what) + (why ? std::string(": ") + why : std::string()));
  };
  return walk(bytes, [&](archive* a, archive_entry* e, const EntryInfo& info) -> Result<void> {
    if (info.path.empty()) return {};  // the directory itself exists already
    archive_entry_set_pathname(e, (dir / info.path).c_str());
    if (const char* hard = archive_entry_hardlink(e))
      archive_entry_set_hardlink(e, (dir / relative_path(hard).value()).c_str());
    // No set-id bits, nothing writable by others, whoever packed it.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return failed("falha ao gravar o pacote");
    if (info.type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      int rc;
      while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return failed("falha ao gravar o pacote");
      if (rc != ARCHIVE_EOF) return make_error(std::string("pacote ilegível: ") + archive_error_string(a));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return failed("falha ao gravar o pacote");
    return {};
  });
}

Result<void> replace(const fs::path& installed, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const fs::path parent = installed.parent_path();
  for (const auto& entry : fs::directory_iterator(parent, ec))
    if (entry.path().filename().native().rfind(kSiblingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);

  std::string tmpl = (parent / (std::string(kSiblingPrefix) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) return make_error("falha ao criar a pasta da nova versão: " + std::string(std::strerror(errno)));
  const fs::path fresh = tmpl;
  ::chmod(fresh.c_str(), 0755);
  auto cleanup = [&] { fs::remove_all(fresh, ec); };
  if (auto ok = unpack(bytes, fresh); !ok) {
    cleanup();
    return ok;
  }
  // Everything on disk before the swap: after a power cut the swapped-in
  // directory must not be a set of empty files.
  if (int fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    std::string why = std::strerror(errno);
    cleanup();
    return make_error("falha ao trocar a versão instalada: " + why);
  }
  // `fresh` now names the old version.
  fs::remove_all(fresh, ec);
  return {};
}

std::string why_not_replaceable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / kVersionFile, ec))
    return "a pasta " + dir.string() + " não é uma instalação (sem " + kVersionFile + ")";
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
    return "a pasta " + dir.string() +
           " não pode ser alterada por este usuário: uma instalação do sistema é atualizada pelo gerenciador de pacotes";
  return {};
}

}  // namespace harmonela::bundle
