#include "services/fs/fs_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

namespace harmonela {
namespace {

namespace fs = std::filesystem;

// A symbolic-link chain longer than this is treated as a loop (the kernel's
// own limit on Linux is 40 as well).
constexpr int kMaxLinks = 40;

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// "." dropped, ".." removes the previous name (and stays at "/"), repeated
// separators collapse. Purely textual: no file is looked at.
std::vector<std::string> normalise(std::string_view absolute) {
  std::vector<std::string> parts;
  for (auto& c : split(absolute)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  return parts;
}

// Resolves every symbolic link met while walking the path, the way the
// kernel would when the path is used, including links whose target does not
// exist (those must not be treated as a plain missing name, or creating a
// file through one would write outside). Names that do not exist are kept
// as they are; ".." coming from a link target applies to the resolved
// directory. Answers nothing when the walk cannot be trusted (a loop, a name
// too long, a directory that cannot be searched).
std::optional<std::string> resolve_links(const std::vector<std::string>& normalised) {
  std::vector<std::string> pending(normalised.rbegin(), normalised.rend());
  std::vector<std::string> parts;
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
    const std::string current = join(parts);
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) {
      // Missing (or below a plain file): nothing further down exists, but
      // keep walking so that a ".." from a link target is still handled.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    parts.pop_back();
    if (target.front() == '/') parts.clear();
    auto more = split(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(std::move(*it));
  }
  return join(parts);
}

bool is_within(const std::string& candidate, const std::string& root) {
  if (root == "/") return true;
  if (candidate.size() < root.size()) return false;
  if (candidate.compare(0, root.size(), root) != 0) return false;
  // Equal, or the next character starts a new component: "/a/app" must not
  // admit "/a/app2".
  return candidate.size() == root.size() || candidate[root.size()] == '/';
}

// Resolves a configured directory like any checked path, so a directory
// reached through a link (a linked home, say) still matches the paths below
// it. Empty, relative or unresolvable entries are dropped.
std::vector<fs::path> resolve_all(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs) {
    const std::string s = d.string();
    if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) continue;
    if (auto resolved = resolve_links(normalise(s))) out.emplace_back(*resolved);
  }
  return out;
}

Error forbidden(const std::string& given) { return make_error("forbidden path: " + given); }

}  // namespace

FsScope::FsScope(std::vector<fs::path> roots, std::vector<fs::path> fenced)
    : roots_(resolve_all(roots)), fenced_(resolve_all(fenced)) {}

Result<fs::path> FsScope::admit(std::string resolved, const std::string& given, Reach reach) const {
  for (const auto& fence : fenced_) {
    if (is_within(resolved, fence.native())) return forbidden(given);
    if (reach == Reach::kTree && is_within(fence.native(), resolved)) return forbidden(given);
  }
  for (const auto& root : roots_) {
    if (is_within(resolved, root.native())) return fs::path(std::move(resolved));
  }
  return forbidden(given);
}

Result<fs::path> FsScope::check(const std::string& path, Reach reach) const {
  if (path.empty() || path.front() != '/') return forbidden(path);
  if (path.find('\0') != std::string::npos) return forbidden(path);
  if (path.size() >= PATH_MAX) return forbidden(path);
  auto resolved = resolve_links(normalise(path));
  if (!resolved) return forbidden(path);
  return admit(std::move(*resolved), path, reach);
}

Result<fs::path> FsScope::check_entry(const std::string& path, Reach reach) const {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return check(path, reach);
  const std::string name = trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return check(path, reach);
  auto dir = check(slash == 0 ? "/" : trimmed.substr(0, slash));
  // The directory outside but the entry a root itself (lstat of a root).
  if (!dir) return check(path, reach);
  return admit((dir.value() / name).string(), path, reach);
}

}  // namespace harmonela
