#include "services/updater/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/unique_fd.hpp"
#include "services/updater/release.hpp"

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
  std::optional<std::string> hardlink;  // relative target of a hard link
};

// The checks each entry passes on its own, in inspect() and in unpack() alike.
Result<EntryInfo> check_entry(archive_entry* e) {
  auto rel = relative_path(archive_entry_pathname(e));
  if (!rel) return rel.error();
  EntryInfo info{rel.value(), archive_entry_filetype(e), std::nullopt};
  if (info.path.empty() && (info.type != AE_IFDIR || archive_entry_hardlink(e)))
    return make_error("entrada sem nome no pacote");
  if (const char* hard = archive_entry_hardlink(e)) {
    auto target = relative_path(hard);
    if (!target) return target.error();
    if (target.value().empty()) return make_error("link sem destino no pacote: " + info.path);
    info.hardlink = target.value();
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

// What the entries read so far have made, so that a later entry is judged
// against them as the disk would judge it: a name comes once, and nothing
// lands inside a file or a link. The link rules above assume the folders
// above a link are real folders; this is what makes that true.
class Tree {
 public:
  Result<void> admit(const EntryInfo& info) {
    if (info.path.empty()) {
      if (root_seen_) return make_error("entrada repetida no pacote: .");
      root_seen_ = true;
      return {};
    }
    // Every folder above the entry: one an earlier entry made, or made now
    // by this one.
    for (std::size_t slash = info.path.find('/'); slash != std::string::npos; slash = info.path.find('/', slash + 1)) {
      auto [it, fresh] = made_.try_emplace(info.path.substr(0, slash), Kind::ImpliedDir);
      if (!fresh && it->second != Kind::Dir && it->second != Kind::ImpliedDir)
        return make_error("entrada dentro de um link ou arquivo anterior no pacote: " + info.path);
    }
    if (info.hardlink) {
      auto target = made_.find(*info.hardlink);
      if (target == made_.end() || target->second != Kind::File)
        return make_error("link para algo que não é um arquivo anterior do pacote: " + info.path);
    }
    const Kind kind = info.hardlink              ? Kind::File
                      : info.type == AE_IFDIR   ? Kind::Dir
                      : info.type == AE_IFLNK   ? Kind::Link
                                                : Kind::File;
    auto [it, fresh] = made_.try_emplace(info.path, kind);
    if (!fresh) {
      // A folder first implied by what is inside it may still be named.
      if (it->second != Kind::ImpliedDir || kind != Kind::Dir)
        return make_error("entrada repetida no pacote: " + info.path);
      it->second = Kind::Dir;
    }
    return {};
  }

 private:
  enum class Kind { ImpliedDir, Dir, File, Link };
  bool root_seen_ = false;
  std::map<std::string, Kind> made_;
};

// libarchive reads the archive's file through this, by offset.
struct FileSource {
  int fd;
  la_int64_t offset = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* s = static_cast<FileSource*>(self);
    for (;;) {
      ssize_t n = ::pread(s->fd, s->buffer.data(), s->buffer.size(), s->offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
      }
      s->offset += n;
      *out = s->buffer.data();
      return n;
    }
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    static_cast<FileSource*>(self)->offset += request;
    return request;
  }
};

struct Reader {
  std::unique_ptr<archive, ReadCloser> a;
  std::unique_ptr<FileSource> source;
};

Result<Reader> open_reader(int fd) {
  Reader r{std::unique_ptr<archive, ReadCloser>(archive_read_new()), std::make_unique<FileSource>(FileSource{fd})};
  if (!r.a) return make_error("sem memória para ler o pacote");
  archive_read_support_filter_gzip(r.a.get());
  archive_read_support_format_tar(r.a.get());
  if (archive_read_open2(r.a.get(), r.source.get(), nullptr, &FileSource::read, &FileSource::skip, nullptr) !=
      ARCHIVE_OK)
    return make_error(std::string("pacote ilegível: ") + archive_error_string(r.a.get()));
  return r;
}

// Runs `each` over every entry after its checks; the reader is left at the
// entry's data.
template <class Each>
Result<void> walk(int fd, Each&& each) {
  auto reader = open_reader(fd);
  if (!reader) return reader.error();
  archive* a = reader.value().a.get();
  Tree tree;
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
    if (auto ok = tree.admit(info.value()); !ok) return ok;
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

// The first 4 KiB of an open file: enough for any "VERSION".
std::string head_of(int fd) {
  std::string text(4096, '\0');
  ssize_t n;
  do n = ::pread(fd, text.data(), text.size(), 0);
  while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return trimmed(std::move(text));
}

bool out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }
constexpr const char* kNoSpace = "falta espaço em disco para desempacotar a nova versão";

// Held from the moment it is taken until it goes out of scope; released by
// the system also when the process ends in any way.
class InstallLock {
 public:
  static Result<InstallLock> take(const fs::path& folder) {
    const fs::path path = folder / kLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return make_error("falha ao abrir " + path.string() + ": " + std::strerror(errno));
    InstallLock lock(fd);
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return make_error("falha ao travar " + path.string() + ": " + std::strerror(errno));
    return lock;
  }
  InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_;
};

// The version `dir` holds, or nothing when it names none that can be read.
std::optional<release::SemVer> installed_version(const fs::path& dir) {
  int fd = ::open((dir / kVersionFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  auto v = release::parse_version(head_of(fd));
  if (!v) return std::nullopt;
  return v.value();
}

// Right before the swap: `fresh` is still the directory opened as `dir_fd`
// (nobody removed it and put another in its place while it was being
// filled) and holds the offered version and the executable.
Result<void> check_before_swap(const fs::path& fresh, int dir_fd, const std::string& version) {
  struct stat made{}, now{};
  if (::fstat(dir_fd, &made) != 0 || ::lstat(fresh.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) ||
      made.st_dev != now.st_dev || made.st_ino != now.st_ino)
    return make_error("a pasta da nova versão foi removida ou trocada durante a instalação");
  int fd = ::openat(dir_fd, kVersionFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return make_error(std::string("a pasta da nova versão não tem o arquivo ") + kVersionFile);
  }
  UniqueFd file(fd);
  if (std::string held = head_of(fd); !release::same_version(held, version))
    return make_error("a pasta da nova versão traz a versão " + held + ", não a " + version);
  if (::fstatat(dir_fd, kExecutable, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & S_IXUSR))
    return make_error(std::string("a pasta da nova versão não tem o executável ") + kExecutable);
  return {};
}

}  // namespace

Result<std::string> inspect(int fd) {
  std::optional<std::string> version;
  bool executable = false;
  auto walked = walk(fd, [&](archive* a, archive_entry* e, const EntryInfo& info) -> Result<void> {
    const bool plain_file = info.type == AE_IFREG && !info.hardlink;
    // Runnable by its owner, as the swap will demand.
    if (plain_file && info.path == kExecutable && (archive_entry_perm(e) & S_IXUSR)) executable = true;
    if (plain_file && info.path == kVersionFile) {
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

Result<void> unpack(int fd, const fs::path& dir, const EntryWritten& written) {
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!out) return make_error("sem memória para gravar o pacote");
  // Never through a link already on disk, never above the target: the
  // checks above hold also against what is on disk. (Absolute names are
  // refused by those checks; the names written here are absolute because
  // they are prefixed with `dir`.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto failed = [&](const char* what) {
    if (out_of_space(archive_errno(out.get()))) return make_error(kNoSpace);
    const char* why = archive_error_string(out.get());
    return make_error(std::string(what) + (why ? std::string(": ") + why : std::string()));
  };
  return walk(fd, [&](archive* a, archive_entry* e, const EntryInfo& info) -> Result<void> {
    if (info.path.empty()) return {};  // the directory itself exists already
    archive_entry_set_pathname(e, (dir / info.path).c_str());
    if (info.hardlink) archive_entry_set_hardlink(e, (dir / *info.hardlink).c_str());
    // No set-id bits, nothing writable by others, whoever packed it.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return failed("falha ao gravar o pacote");
    if (info.type == AE_IFREG && !info.hardlink && archive_entry_size(e) > 0) {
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
    if (written) written(info.path);
    return {};
  });
}

Result<void> replace(const fs::path& installed, int fd, const std::string& version, const EntryWritten& written) {
  const fs::path parent = installed.parent_path();
  auto lock = InstallLock::take(parent);
  if (!lock) return lock.error();
  auto offered = release::parse_version(version);
  if (!offered) return offered.error();
  if (auto held = installed_version(installed); held && release::compare(*held, offered.value()) >= 0) return {};

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec))
    if (entry.path().filename().native().rfind(kSiblingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);

  const std::string kept = " (a versão instalada continua como estava)";
  std::string tmpl = (parent / (std::string(kSiblingPrefix) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data()))
    return make_error((out_of_space(errno) ? std::string(kNoSpace)
                                           : "falha ao criar a pasta da nova versão: " + std::string(std::strerror(errno))) +
                      kept);
  const fs::path fresh = tmpl;
  auto give_up = [&](const std::string& why) {
    fs::remove_all(fresh, ec);
    return make_error(why + kept);
  };
  int dir_fd = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return give_up("falha ao abrir a pasta da nova versão: " + std::string(std::strerror(errno)));
  UniqueFd dir(dir_fd);
  ::fchmod(dir_fd, 0755);
  if (auto ok = unpack(fd, fresh, written); !ok) return give_up(ok.error().message);
  // Everything on disk before the swap: after a power cut the swapped-in
  // directory must not be a set of empty files.
  if (::syncfs(dir_fd) != 0 && out_of_space(errno)) return give_up(kNoSpace);
  if (auto ok = check_before_swap(fresh, dir_fd, version); !ok) return give_up(ok.error().message);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0)
    return give_up("falha ao trocar a versão instalada: " + std::string(std::strerror(errno)));
  // `fresh` now names the old version.
  fs::remove_all(fresh, ec);
  return {};
}

namespace {

// The package a mark names, as a log line may show it: its first line, only
// the characters a package name has, or a word that says none could be read.
std::string package_named_by(const fs::path& mark) {
  std::ifstream in(mark);
  std::string line;
  std::getline(in, line);
  std::string name;
  for (char c : line.substr(0, 100))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '+') name += c;
  return name.empty() ? "(sem nome)" : name;
}

}  // namespace

std::string why_not_replaceable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / kVersionFile, ec))
    return "a pasta " + dir.string() + " não é uma instalação (sem " + kVersionFile + ")";
  if (fs::exists(dir / kPackageMark, ec) || fs::is_symlink(dir / kPackageMark, ec))
    return "a pasta " + dir.string() + " é do pacote " + package_named_by(dir / kPackageMark) +
           " do sistema: ela é atualizada pelo gerenciador de pacotes";
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
    return "a pasta " + dir.string() +
           " não pode ser alterada por este usuário: uma instalação do sistema é atualizada pelo gerenciador de pacotes";
  return {};
}

}  // namespace harmonela::bundle
