/*
 * Builds the migration list from five SQL texts embedded in the binary. The first call copies each
 * text into a string and makes its migration; later calls get the same list.
 */
#include "lib/migrations.hpp"

#include <string>

// Placed in the binary by src/lib/migrations/embed.cmake from the .sql files
// next to this source; the bytes between start and end are the whole text.
extern "C" const unsigned char harmonela_migration_0001_start[], harmonela_migration_0001_end[];
// Declared as arrays so that the name itself is the address; declared as a pointer, it would take
// the first bytes of the SQL for one.
extern "C" const unsigned char harmonela_migration_0002_start[], harmonela_migration_0002_end[];
extern "C" const unsigned char harmonela_migration_0003_start[], harmonela_migration_0003_end[];
extern "C" const unsigned char harmonela_migration_0004_start[], harmonela_migration_0004_end[];
extern "C" const unsigned char harmonela_migration_0005_start[], harmonela_migration_0005_end[];

namespace harmonela {
namespace {

// The length is the distance between the two addresses, so the text needs no terminating zero: 40
// bytes apart gives 40 characters, equal addresses an empty string.
std::string text(const unsigned char* start, const unsigned char* end) {
  return std::string(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

const std::vector<Migration>& cache_migrations() {
  // A local static is initialised once, even with concurrent first calls, and the returned
  // reference stays valid until exit.
  static const std::vector<Migration> list = {
      make_migration(1, "initial_schema",
                     text(harmonela_migration_0001_start, harmonela_migration_0001_end)),
      make_migration(2, "groups_color_index",
                     text(harmonela_migration_0002_start, harmonela_migration_0002_end)),
      make_migration(3, "song_type",
                     text(harmonela_migration_0003_start, harmonela_migration_0003_end)),
      make_migration(4, "playlist_horario_e_secao",
                     text(harmonela_migration_0004_start, harmonela_migration_0004_end)),
      make_migration(5, "song_loudness",
                     text(harmonela_migration_0005_start, harmonela_migration_0005_end)),
  };
  return list;
}

}  // namespace harmonela
