#pragma once
// The schema of the local cache database, as the list of migrations that the
// database service runs on the first load of that database in a run.
#include <vector>

#include "services/db/migration.hpp"

namespace harmonela {

// The only database with migrations.
inline constexpr const char* kCacheDatabase = "sqlite:harmonela.db";

// Versions 1 to 4 in order, with their texts exactly as embedded at build time.
const std::vector<Migration>& cache_migrations();

}  // namespace harmonela
