#pragma once
// A database file that SQLite calls damaged is set aside, not deleted: it is
// renamed beside itself with the date (its -wal and -shm files with it), so
// that it can still be looked at, and a new file takes its place. Only while
// no other running instance of the program uses the file: each instance
// holds a shared advisory lock on a file beside the database for its whole
// run, and the one that sets the file aside must hold it alone.
#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

struct sqlite3;

namespace harmonela {

// The start of the error text that a call answers when the database it used
// was found damaged and made anew; the kept file's path follows. Every call
// but a load answers it until a load has answered it once, so nothing written
// with a view of the old file lands in the new one unnoticed.
inline constexpr const char* kRebuiltNotice = "cópia local refeita: ";

// Whether the last failure on `db` says the file itself is damaged
// (SQLITE_CORRUPT, SQLITE_NOTADB and their extended codes).
bool failed_on_damage(sqlite3* db);

// Whether the file at `file` is damaged, asked only after opening or
// migrating it failed: a fresh connection and a quick check of its pages. A
// file that cannot be asked (busy, missing) is not called damaged.
bool looks_damaged(const std::filesystem::path& file);

// Renames `file`, then its -wal and -shm files when present, to
// "<name>.danificado-YYYYMMDD-HHMMSS" (UTC of `when`, "-2", "-3"... added when
// taken) and "<that>-wal", "<that>-shm", so SQLite opens the kept file with
// its journal. Answers the kept file's path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file,
                                        std::chrono::system_clock::time_point when);

// The advisory lock beside a database ("<file>.lock"), held shared for the
// whole run once taken.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock shared, waiting while another instance holds it alone
  // (it is setting the file aside; that takes a moment).
  Result<void> hold(const std::filesystem::path& database_file);
  // Whether this instance now holds it alone; false while another instance
  // holds it too (or it was never taken), and then it stays shared.
  bool try_alone();
  // Back to shared after try_alone.
  void share();

 private:
  int fd_ = -1;
};

}  // namespace harmonela
