#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "runtime/unique_fd.hpp"
#include "runtime/json.hpp"
#include "services/secrets/secret_store.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

using Fd = UniqueFd;

Error os_error(const std::string& what, const fs::path& path, int err) {
  return make_error("falha ao " + what + " " + path.string() + ": " + std::strerror(err));
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> get(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto entries = read();
    if (!entries) return entries.error();
    auto it = entries.value().find(key);
    if (it == entries.value().end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex_);
    Entries entries = read_or_empty();
    entries[key] = value;
    return write(entries);
  }

  Result<void> remove(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto entries = read();
    if (entries && !entries.value().count(key)) return {};
    Entries kept = entries ? std::move(entries.value()) : Entries{};
    kept.erase(key);
    if (kept.empty()) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return os_error("remover", file_, errno);
      return {};
    }
    return write(kept);
  }

 private:
  // A missing file is an empty store; an unreadable or malformed one is an
  // error for readers.
  Result<Entries> read() {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) {
      if (errno == ENOENT) return Entries{};
      return os_error("ler", file_, errno);
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return os_error("ler", file_, errno);
    if (!S_ISREG(st.st_mode)) return make_error("arquivo de segredos ilegível: " + file_.string());
    // Someone widened the mode: take it back to the user alone.
    if ((st.st_mode & 077) != 0) ::fchmod(fd.fd, 0600);
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("ler", file_, errno);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object())
      return make_error("arquivo de segredos ilegível: " + file_.string());
    Entries entries;
    for (auto& [k, v] : doc.items()) {
      if (!v.is_string() || !is_valid_secret_key(k))
        return make_error("arquivo de segredos ilegível: " + file_.string());
      entries.emplace(k, v.get<std::string>());
    }
    return entries;
  }

  // Writers start over from an empty store when the file is unreadable, so
  // that a damaged file never keeps the user from signing in again.
  Entries read_or_empty() {
    auto entries = read();
    return entries ? std::move(entries.value()) : Entries{};
  }

  Result<void> write(const Entries& entries) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return os_error("criar", file_.parent_path(), ec.value());

    Json doc = Json::object();
    for (const auto& [k, v] : entries) doc[k] = v;
    const std::string text = doc.dump();

    // mkostemp creates the file 0600; fchmod makes that exact even under an
    // odd umask. The new content becomes visible only through the rename, so
    // a reader sees the old file or the new one, never a part.
    std::string tmp = file_.string() + ".XXXXXX";
    int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw < 0) return os_error("gravar", file_, errno);
    Fd fd(raw);
    auto fail = [&](int err) {
      ::unlink(tmp.c_str());
      return os_error("gravar", file_, err);
    };
    if (::fchmod(fd.fd, 0600) != 0) return fail(errno);
    if (!write_all(fd.fd, text)) return fail(errno);
    if (::fsync(fd.fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), file_.c_str()) != 0) return fail(errno);
    Fd dir(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
  }

  fs::path file_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path file) {
  return std::make_unique<FileSecretStore>(std::move(file));
}

}  // namespace harmonela
