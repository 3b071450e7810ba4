/*
 * Carries out the interface's file commands on paths the scope has admitted. A call enters through
 * guarded(), which requires an object and turns exceptions into errors; the operation then has its
 * path checked and works on the resolved path that comes back, while error messages quote the path
 * as the caller wrote it. Reading and writing share two helpers that loop over partial transfers.
 * Commands that act on a directory entry itself use the entry check, the others follow links. The
 * one thing kept between calls is the shared, read-only scope.
 */
#include "services/fs/fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "runtime/unique_fd.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using ScopePtr = std::shared_ptr<const FsScope>;

// Takes the error number as a value, so callers pass errno before another call can change it.
// Error 2 while opening /x gives "failed to open '/x': No such file or directory (os error 2)" on
// Linux.
Error os_error(const std::string& what, const std::string& path, int err) {
  return make_error("failed to " + what + " '" + path + "': " + std::strerror(err) +
                    " (os error " + std::to_string(err) + ")");
}

using Fd = UniqueFd;

// Missing options, options that are not an object and flags that are not booleans all count as
// false; a number 1 does not switch a flag on.
bool option_flag(const Json& args, const char* name) {
  auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return false;
  auto flag = it->find(name);
  return flag != it->end() && flag->is_boolean() && flag->get<bool>();
}

// Callers must use the returned path and not the argument again: the links in it are already
// resolved, and that resolved form is what the scope compared with its roots.
Result<fs::path> checked(const FsScope& scope, const Json& args, const char* key) {
  auto text = arg_string(args, key);
  if (!text) return text.error();
  return scope.check(text.value());
}

// A link in the last place is the entry itself (see FsScope::check_entry).
Result<fs::path> checked_entry(const FsScope& scope, const Json& args, const char* key,
                               FsScope::Reach reach) {
  auto text = arg_string(args, key);
  if (!text) return text.error();
  return scope.check_entry(text.value(), reach);
}

// The time is in whole milliseconds since the epoch: 12 s and 345678901 ns become 12345. The type
// flags depend on the caller, since lstat can report a link and stat cannot.
Json describe(const struct stat& st) {
  const auto ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return Json{{"size", static_cast<std::uint64_t>(st.st_size)},
              {"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"mtime", ms}};
}

// O_NOFOLLOW fits a path that is already resolved: a link found in the last place now was put
// there after the check, and the open fails instead of following it.
Result<std::string> read_all(const fs::path& p, const std::string& given) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return os_error("open", given, errno);
  std::string out;
  struct stat st{};
  // The size is just a hint to save reallocations. The loop below reads until end of file, so a
  // file that grows, shrinks or reports size 0 is still read to its end.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", given, errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<Json> write_all(const fs::path& p, const std::string& given, const char* bytes,
                       std::size_t size, const Json& args) {
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  // Without "append" an existing file is emptied by the open itself, before a byte is written, so
  // callers check their data before they come here.
  flags |= option_flag(args, "append") ? O_APPEND : O_TRUNC;
  // Creating is the default; {"create": false} asks for an existing file.
  auto opts = args.find("options");
  bool create = true;
  if (opts != args.end() && opts->is_object()) {
    auto c = opts->find("create");
    if (c != opts->end() && c->is_boolean()) create = c->get<bool>();
  }
  if (create) flags |= O_CREAT;
  Fd f(::open(p.c_str(), flags, 0644));
  if (f.fd < 0) return os_error("open", given, errno);
  std::size_t done = 0;
  // write() may accept fewer bytes than asked. The offset moves on by what was taken, and a call
  // interrupted by a signal is repeated from the same place.
  while (done < size) {
    ssize_t n = ::write(f.fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", given, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Json(nullptr);
}

// Byte data arrives as a binary value; a plain list of numbers 0-255 is
// accepted too.
Result<std::string> arg_bytes(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return make_error(std::string("invalid args: `") + key + "` is missing");
  if (it->is_binary()) {
    const auto& b = it->get_binary();
    return std::string(b.begin(), b.end());
  }
  if (it->is_array()) {
    std::string out;
    out.reserve(it->size());
    for (const auto& v : *it) {
      // Fractions such as 1.0 are refused as well; only integer values reach the range check
      // below.
      if (!v.is_number_unsigned() && !v.is_number_integer())
        return make_error(std::string("invalid args: `") + key + "` must hold bytes");
      auto n = v.get<std::int64_t>();
      if (n < 0 || n > 255) return make_error(std::string("invalid args: `") + key + "` must hold bytes");
      out.push_back(static_cast<char>(n));
    }
    return out;
  }
  return make_error(std::string("invalid args: `") + key + "` must be bytes");
}

// Never lets an exception leave a handler.
template <class F>
Handler guarded(ScopePtr scope, F body) {
  return [scope = std::move(scope), body = std::move(body)](const Call& call) -> Result<Json> {
    try {
      // The operations search args by key and rely on it being an object, so this test must come
      // before the body runs.
      if (!call.args.is_object()) return make_error("invalid args: expected an object");
      return body(*scope, call.args);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
}

// A failing lstat of whatever kind answers false, but a path outside the scope is an error, not
// false. Links are resolved first, so a link whose target is missing answers false too.
Result<Json> op_exists(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  struct stat st{};
  return Json(::lstat(p.value().c_str(), &st) == 0);
}

Result<Json> op_mkdir(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  // Indexing the constant args is allowed only for a key that is present; checked() has just
  // proved that "path" exists and is a string.
  const std::string given = args["path"].get<std::string>();
  if (option_flag(args, "recursive")) {
    std::error_code ec;
    fs::create_directories(p.value(), ec);
    if (ec) return os_error("create directory", given, ec.value());
    // In recursive mode an existing directory counts as success. This test catches something else
    // already standing at the path, such as a plain file, and reports it as "exists".
    if (!fs::is_directory(p.value())) return os_error("create directory", given, EEXIST);
    return Json(nullptr);
  }
  if (::mkdir(p.value().c_str(), 0755) != 0) return os_error("create directory", given, errno);
  return Json(nullptr);
}

Result<Json> op_read_dir(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  const std::string given = args["path"].get<std::string>();
  // The deleter closes the directory on every way out, including an exception while the list is
  // built.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.value().c_str()), ::closedir);
  if (!dir) return os_error("read directory", given, errno);
  Json entries = Json::array();
  while (struct dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry may vanish between readdir and lstat; it is simply skipped.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The flags describe the entry itself: a link to a directory has isSymlink true and
    // isDirectory false. Entries keep the order in which readdir gives them, which is not sorted.
    entries.push_back(Json{{"name", name},
                           {"isDirectory", S_ISDIR(st.st_mode)},
                           {"isFile", S_ISREG(st.st_mode)},
                           {"isSymlink", S_ISLNK(st.st_mode)}});
  }
  return entries;
}

// The tree reach also refuses a directory that contains a fenced one, since removing it would take
// the fenced one along.
Result<Json> op_remove(const FsScope& scope, const Json& args) {
  auto p = checked_entry(scope, args, "path", FsScope::Reach::kTree);
  if (!p) return p.error();
  const std::string given = args["path"].get<std::string>();
  struct stat st{};
  if (::lstat(p.value().c_str(), &st) != 0) return os_error("remove", given, errno);
  if (S_ISDIR(st.st_mode) && option_flag(args, "recursive")) {
    // remove_all removes links it meets, never what they point to.
    std::error_code ec;
    fs::remove_all(p.value(), ec);
    if (ec) return os_error("remove", given, ec.value());
    return Json(nullptr);
  }
  // Without "recursive" a directory goes through rmdir, which fails if anything is left in it.
  // Links and other entries are unlinked, which leaves a link's target alone.
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.value().c_str()) : ::unlink(p.value().c_str());
  if (rc != 0) return os_error("remove", given, errno);
  return Json(nullptr);
}

Result<Json> op_read_file(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  auto bytes = read_all(p.value(), args["path"].get<std::string>());
  if (!bytes) return bytes.error();
  const std::string& s = bytes.value();
  return Json::binary(Json::binary_t::container_type(s.begin(), s.end()));
}

Result<Json> op_read_text_file(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  auto bytes = read_all(p.value(), args["path"].get<std::string>());
  if (!bytes) return bytes.error();
  return Json(std::move(bytes).value());
}

Result<Json> op_write_file(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  // The data is checked before write_all opens the file; otherwise a malformed argument would
  // already have emptied it.
  auto bytes = arg_bytes(args, "data");
  if (!bytes) return bytes.error();
  return write_all(p.value(), args["path"].get<std::string>(), bytes.value().data(),
                   bytes.value().size(), args);
}

Result<Json> op_write_text_file(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  auto text = arg_string(args, "data");
  if (!text) return text.error();
  return write_all(p.value(), args["path"].get<std::string>(), text.value().data(),
                   text.value().size(), args);
}

// An existing destination is overwritten. Both paths are resolved, so a link at either end stands
// for its target, and a failure quotes the source path whichever side caused it.
Result<Json> op_copy_file(const FsScope& scope, const Json& args) {
  auto from = checked(scope, args, "fromPath");
  if (!from) return from.error();
  auto to = checked(scope, args, "toPath");
  if (!to) return to.error();
  const std::string given = args["fromPath"].get<std::string>();
  std::error_code ec;
  fs::copy_file(from.value(), to.value(), fs::copy_options::overwrite_existing, ec);
  if (ec) return os_error("copy", given, ec.value());
  return Json(nullptr);
}

// Both ends need the tree reach: the source moves with all it holds, and the destination may
// replace an existing entry. Links are renamed as links.
Result<Json> op_rename(const FsScope& scope, const Json& args) {
  auto from = checked_entry(scope, args, "fromPath", FsScope::Reach::kTree);
  if (!from) return from.error();
  auto to = checked_entry(scope, args, "toPath", FsScope::Reach::kTree);
  if (!to) return to.error();
  if (::rename(from.value().c_str(), to.value().c_str()) != 0)
    return os_error("rename", args["fromPath"].get<std::string>(), errno);
  return Json(nullptr);
}

Result<Json> op_stat(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  struct stat st{};
  if (::stat(p.value().c_str(), &st) != 0)
    return os_error("stat", args["path"].get<std::string>(), errno);
  return describe(st);
}

Result<Json> op_lstat(const FsScope& scope, const Json& args) {
  auto p = checked_entry(scope, args, "path", FsScope::Reach::kPath);
  if (!p) return p.error();
  struct stat st{};
  if (::lstat(p.value().c_str(), &st) != 0)
    return os_error("stat", args["path"].get<std::string>(), errno);
  return describe(st);
}

// A missing or null `len` means 0 and empties the file; a length beyond the end extends it with
// zero bytes. The file must exist, as the open does not create it.
Result<Json> op_truncate(const FsScope& scope, const Json& args) {
  auto p = checked(scope, args, "path");
  if (!p) return p.error();
  std::int64_t len = 0;
  if (args.contains("len") && !args["len"].is_null()) {
    auto n = arg_int(args, "len");
    if (!n) return n.error();
    if (n.value() < 0) return make_error("invalid args: `len` must not be negative");
    len = n.value();
  }
  Fd f(::open(p.value().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0 || ::ftruncate(f.fd, static_cast<off_t>(len)) != 0)
    return os_error("truncate", args["path"].get<std::string>(), errno);
  return Json(nullptr);
}

}  // namespace

FsScope app_fs_scope(const AppDirs& dirs) {
  return FsScope({dirs.config, dirs.data, dirs.local_data, dirs.cache, dirs.log}, {tools_dir(dirs)});
}

void register_fs_service(CommandRegistry& registry, ServiceContext& context) {
  // One scope serves all the handlers, which share its ownership. The directories' links are
  // resolved here, once, and not again for later calls.
  auto scope = std::make_shared<const FsScope>(app_fs_scope(context.dirs));
  registry.begin_service("fs");
  registry.add("fs.exists", guarded(scope, op_exists));
  registry.add("fs.mkdir", guarded(scope, op_mkdir));
  registry.add("fs.read_dir", guarded(scope, op_read_dir));
  registry.add("fs.remove", guarded(scope, op_remove));
  registry.add("fs.read_file", guarded(scope, op_read_file));
  registry.add("fs.write_file", guarded(scope, op_write_file));
  registry.add("fs.read_text_file", guarded(scope, op_read_text_file));
  registry.add("fs.write_text_file", guarded(scope, op_write_text_file));
  registry.add("fs.copy_file", guarded(scope, op_copy_file));
  registry.add("fs.rename", guarded(scope, op_rename));
  registry.add("fs.stat", guarded(scope, op_stat));
  registry.add("fs.lstat", guarded(scope, op_lstat));
  registry.add("fs.truncate", guarded(scope, op_truncate));
}

}  // namespace harmonela
