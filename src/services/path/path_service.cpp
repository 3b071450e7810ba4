/*
 * Works on Unix paths as text and offers the results as "path." commands, and also works out the
 * application's directories. normalize_path() is the common base: joining, resolving and the
 * directory lookup all pass their results through it. resolve_app_dirs() turns environment values
 * into an AppDirs, and register_path_service() copies the one held by the context into its
 * handler, so the context must be filled in before registration. The handlers report bad arguments
 * as error results.
 */
#include "services/path/path_service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace harmonela {
namespace {

namespace fs = std::filesystem;

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// An XDG variable counts only when it holds an absolute path; an empty or
// relative value is ignored, as the base-directory rules ask.
std::string absolute_env(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // A NUL is refused because C file calls would cut the path there. real_env() returns C strings
  // and cannot produce one, but another lookup passed in could.
  if (!v || !absolute(*v) || v->find('\0') != std::string::npos) return {};
  return normalize_path(*v);
}

std::string below(const std::string& base, std::string_view rest) {
  // An empty base stays empty, so an unknown home carries through to resolve_directory(), which
  // reports it. Without this, ".config" would end up directly under "/".
  if (base.empty()) return {};
  return normalize_path(base + "/" + std::string(rest));
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a quoted path that
// starts with $HOME or "/". The last valid assignment wins; anything else is
// ignored.
std::string download_dir_from(std::istream& in, const std::string& home) {
  std::string found;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    if (line.compare(i, kKey.size(), kKey) != 0) continue;
    // After the key only blanks and then "=" may follow, so a longer name such as
    // XDG_DOWNLOAD_DIRS is not taken for it.
    i = line.find_first_not_of(" \t", i + kKey.size());
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos) continue;
    std::string value;
    if (line[i] == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes a backslash takes the next character literally, so \" does not end the
        // value.
        if (c == '\\' && i + 1 < line.size()) {
          value.push_back(line[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      // A line without its closing quote is dropped, and a path found on an earlier line stays in
      // force.
      if (!closed) continue;
    } else {
      std::size_t end = line.find_first_of(" \t#", i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    std::string path;
    // The variable must be the whole value or be followed by a slash, so "$HOMER/x" does not
    // match. With home "/home/u", "$HOME/Music" becomes "/home/u/Music". If home is unknown the
    // path stays empty and the line is ignored.
    for (std::string_view var : {"$HOME", "${HOME}"}) {
      if (value.compare(0, var.size(), var) == 0 &&
          (value.size() == var.size() || value[var.size()] == '/')) {
        if (!home.empty()) path = normalize_path(home + value.substr(var.size()));
        break;
      }
    }
    if (path.empty() && absolute(value)) path = normalize_path(value);
    if (!path.empty()) found = path;
  }
  return found;
}

// An empty variable counts as unset. For HOME alone, the user's password-database entry is the
// fallback. The text must be copied before returning, as pw_dir points into the local buffer.
std::optional<std::string> real_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v && *v) return std::string(v);
  if (name == "HOME") {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* out = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
      return std::string(out->pw_dir);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> arg_pieces(const Json& args) {
  if (!args.is_object()) return make_error("invalid args: expected an object");
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return make_error("invalid args: `paths` must be a list");
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return make_error("invalid args: `paths` must hold text");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// An absolute piece does not start over here, unlike in resolve_pieces(): "a" and "/b" give "a/b".
// Empty pieces are skipped, and with nothing left the result is ".".
std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Right to left until a piece is absolute; the host's working directory
// completes a relative result.
std::string resolve_pieces(const std::vector<std::string>& pieces) {
  std::string acc;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->empty()) continue;
    // Puts each piece in front of what is gathered so far. "/a", "b", "../c" grows from "../c" to
    // "b/../c" to "/a/b/../c" and returns "/a/c". With "/a", "/b", "c" the walk stops at "/b" and
    // gives "/b/c".
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (absolute(*it)) return normalize_path(acc);
  }
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  // If the working directory cannot be read, for instance because it was deleted, the root takes
  // its place so the result is still absolute.
  if (ec || cwd.empty()) cwd = "/";
  return normalize_path(acc.empty() ? cwd : cwd + "/" + acc);
}

Result<Json> resolve_directory(const AppDirs& dirs, const Json& args) {
  auto which = arg_string(args, "directory");
  if (!which) return which.error();
  const std::pair<const char*, const fs::path*> table[] = {
      {"AppConfig", &dirs.config}, {"AppData", &dirs.data}, {"AppLocalData", &dirs.local_data},
      {"AppCache", &dirs.cache},   {"AppLog", &dirs.log},   {"Download", &dirs.downloads},
      {"Home", &dirs.home}};
  for (const auto& [name, path] : table) {
    if (which.value() != name) continue;
    if (path->empty()) return make_error("could not resolve directory " + which.value() + ": no home directory");
    return Json(path->string());
  }
  return make_error("unknown base directory: " + which.value());
}

template <class F>
Handler guarded(F body) {
  return [body = std::move(body)](const Call& call) -> Result<Json> {
    try {
      return body(call.args);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
}

}  // namespace

// Resolves ".", ".." and repeated slashes by text alone: "/a/./b//../c/" becomes "/a/c". It does
// not look at the disk, so where a component before ".." is a symbolic link, the result can name
// another place than the system would reach. The result is never empty and ends in a slash only
// when it is "/".
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool abs = absolute(path);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." removes the component before it, unless that is itself a kept "..". An absolute path
      // drops it at the root, so "/../a" gives "/a", while a relative one keeps it: "a/../../b"
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Ignores trailing slashes and does not normalize. For "/a/b/" the name ends at 3, its slash is at
// 2 and the last character to keep is at 1, giving "/a". "/a" gives "/", and a bare "a" gives ".".
std::string dirname_of(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return ".";
  std::size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string_view::npos) return "/";
  return std::string(path.substr(0, keep + 1));
}

// Trailing slashes do not count, so "/a/b/" gives "b". A path of slashes only, or an empty one,
// gives an empty name.
std::string basename_of(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "";
  std::size_t slash = path.rfind('/', end);
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end + 1 - start));
}

std::string extname_of(std::string_view path) {
  const std::string base = basename_of(path);
  // Without this the last dot of ".." would be returned as an extension. Otherwise the last dot
  // counts: "a.tar.gz" gives ".gz", and "a." gives ".".
  if (base == "..") return "";
  std::size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

AppDirs resolve_app_dirs(const EnvLookup& env) {
  AppDirs dirs;
  const std::string home = absolute_env(env, "HOME");
  std::string config_home = absolute_env(env, "XDG_CONFIG_HOME");
  if (config_home.empty()) config_home = below(home, ".config");
  std::string data_home = absolute_env(env, "XDG_DATA_HOME");
  if (data_home.empty()) data_home = below(home, ".local/share");
  std::string cache_home = absolute_env(env, "XDG_CACHE_HOME");
  if (cache_home.empty()) cache_home = below(home, ".cache");

  dirs.home = home;
  dirs.config = below(config_home, kAppIdentifier);
  dirs.data = below(data_home, kAppIdentifier);
  // Both names refer to the same directory, so anything written under one appears under the other.
  dirs.local_data = dirs.data;
  dirs.cache = below(cache_home, kAppIdentifier);
  dirs.log = below(dirs.data.string(), "logs");

  std::string downloads;
  if (!config_home.empty()) {
    // The file lies directly in the configuration home, not in the application's own folder. If it
    // is missing or holds no valid entry, "Downloads" under home is used.
    std::ifstream in(config_home + "/user-dirs.dirs");
    if (in) downloads = download_dir_from(in, home);
  }
  dirs.downloads = downloads.empty() ? below(home, "Downloads") : downloads;
  return dirs;
}

AppDirs resolve_app_dirs() { return resolve_app_dirs(real_env); }

void register_path_service(CommandRegistry& registry, ServiceContext& context) {
  // A copy, which the handler then keeps for itself. Later changes to context.dirs do not reach
  // the command.
  const AppDirs dirs = context.dirs;
  registry.begin_service("path");
  registry.add("path.resolve_directory",
               guarded([dirs](const Json& args) { return resolve_directory(dirs, args); }));
  registry.add("path.join", guarded([](const Json& args) -> Result<Json> {
                 auto pieces = arg_pieces(args);
                 if (!pieces) return pieces.error();
                 return Json(join_pieces(pieces.value()));
               }));
  registry.add("path.resolve", guarded([](const Json& args) -> Result<Json> {
                 auto pieces = arg_pieces(args);
                 if (!pieces) return pieces.error();
                 return Json(resolve_pieces(pieces.value()));
               }));
  // The single-path operations differ only in the text function applied.
  const std::pair<const char*, std::string (*)(std::string_view)> unary[] = {
      {"path.normalize", normalize_path},
      {"path.dirname", dirname_of},
      {"path.extname", extname_of}};
  for (const auto& [name, fn] : unary) {
    // The init capture copies the function pointer into the handler, which therefore does not
    // depend on the local array after this function returns.
    registry.add(name, guarded([fn = fn](const Json& args) -> Result<Json> {
                   auto p = arg_string(args, "path");
                   if (!p) return p.error();
                   return Json(fn(p.value()));
                 }));
  }
  registry.add("path.basename", guarded([](const Json& args) -> Result<Json> {
                 auto p = arg_string(args, "path");
                 if (!p) return p.error();
                 std::string base = basename_of(p.value());
                 auto ext = args.find("ext");
                 if (ext != args.end() && ext->is_string()) {
                   const std::string e = ext->get<std::string>();
                   // Removes the suffix only when something is left: "song.mp3" with ".mp3" gives
                   // "song", but a file named ".mp3" keeps its name. A missing `ext` or one that
                   // is not text is ignored rather than refused.
                   if (!e.empty() && base.size() > e.size() &&
                       base.compare(base.size() - e.size(), e.size(), e) == 0)
                     base.resize(base.size() - e.size());
                 }
                 return Json(base);
               }));
  registry.add("path.is_absolute", guarded([](const Json& args) -> Result<Json> {
                 auto p = arg_string(args, "path");
                 if (!p) return p.error();
                 return Json(absolute(p.value()));
               }));
}

}  // namespace harmonela
