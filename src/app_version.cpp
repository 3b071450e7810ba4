/*
 * Returns the version text that the build sets in HARMONELA_APP_VERSION.
 */
#include "lib/app_version.hpp"

namespace harmonela {
const char* app_version() { return HARMONELA_APP_VERSION; }
}  // namespace harmonela
