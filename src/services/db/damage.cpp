/*
 * Decides whether a SQLite failure means a damaged file, moves such a file and its journals to a
 * free dated name, and guards that move with a file lock shared between instances. The error code
 * of a live connection gives the first hint, and a separate connection can check the file itself.
 * The move expects the caller to have closed its connections and to hold the lock alone, going
 * back to shared afterwards.
 */
#include "services/db/damage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace harmonela {
namespace {

// Extended codes keep the primary one in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff gives 11, SQLITE_CORRUPT.
bool is_damage_code(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The journals SQLite keeps beside a database. A journal left beside the new
// file would be replayed into it, so each moves with the file it belongs to.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// Appends to the whole name instead of replacing the extension, as SQLite names its journals:
// "a.db" gives "a.db-wal".
std::filesystem::path with_suffix(const std::filesystem::path& file, const std::string& suffix) {
  return file.parent_path() / (file.filename().string() + suffix);
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// A leftover journal alone also makes the name taken, since SQLite would pair it with the file
// moved there.
bool taken(const std::filesystem::path& kept) {
  std::error_code ec;
  if (std::filesystem::exists(kept, ec)) return true;
  for (const char* companion : kCompanions)
    if (std::filesystem::exists(with_suffix(kept, companion), ec)) return true;
  return false;
}

}  // namespace

// Reads the connection's most recent error, so it must be asked before another call on `db`
// replaces it.
bool failed_on_damage(sqlite3* db) {
  return db && is_damage_code(sqlite3_extended_errcode(db));
}

bool looks_damaged(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Never created here: a missing file is not a damaged one.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    // The argument 1 ends the check at the first problem; a sound file answers the single row
    // "ok". Damage may also surface as an error from the prepare or the step, so both are
    // examined.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        auto answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        damaged = !answer || std::strcmp(answer, "ok") != 0;
      } else {
        damaged = is_damage_code(rc) || failed_on_damage(db);
      }
    } else {
      damaged = failed_on_damage(db);
    }
    sqlite3_finalize(st);
  } else {
    damaged = is_damage_code(rc);
  }
  sqlite3_close_v2(db);
  return damaged;
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& file,
                                        std::chrono::system_clock::time_point when) {
  const std::string base = file.filename().string() + ".danificado-" + utc_stamp(when);
  std::filesystem::path kept = file.parent_path() / base;
  // A second file kept within the same second gets "-2", the next "-3".
  for (int n = 2; taken(kept); ++n) kept = file.parent_path() / (base + "-" + std::to_string(n));

  // The journals first: should the file itself then fail to move, they are
  // put back, and the file stays whole with its journals as it was.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  auto undo = [&] {
    std::error_code ignored;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      std::filesystem::rename(it->second, it->first, ignored);
  };
  std::error_code ec;
  for (const char* companion : kCompanions) {
    auto from = with_suffix(file, companion);
    if (!std::filesystem::exists(from, ec)) continue;
    auto to = with_suffix(kept, companion);
    std::filesystem::rename(from, to, ec);
    if (ec) {
      undo();
      return make_error("não foi possível guardar " + from.string() + ": " + ec.message());
    }
    moved.emplace_back(from, to);
  }
  std::filesystem::rename(file, kept, ec);
  if (ec) {
    undo();
    return make_error("não foi possível guardar " + file.string() + ": " + ec.message());
  }
  return kept;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> InstanceLock::hold(const std::filesystem::path& database_file) {
  if (fd_ >= 0) return {};
  auto path = with_suffix(database_file, ".lock");
  // Close-on-exec matters here: a child that inherited the descriptor would keep the lock after
  // this process closed it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("unable to open " + path.string() + ": " + std::strerror(errno));
  int rc;
  while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Copied before close, which may overwrite errno.
    std::string reason = std::strerror(errno);
    ::close(fd);
    return make_error("unable to lock " + path.string() + ": " + reason);
  }
  fd_ = fd;
  return {};
}

bool InstanceLock::try_alone() {
  if (fd_ < 0) return false;
  // Never waits: with another instance holding the lock shared, the conversion fails at once.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  // A refused conversion may have dropped the shared lock on the way.
  share();
  return false;
}

void InstanceLock::share() {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

}  // namespace harmonela
