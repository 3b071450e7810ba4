// Loads the catalogue of the exposed schema from the database and keeps the
// current copy; a request that names something unknown may ask for a reload
// (at most once a second), so migrations applied while running are seen.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "catalog.hpp"
#include "settings.hpp"

namespace hb {

class SchemaCache {
 public:
  explicit SchemaCache(const Settings &s) : settings_(s) {}
  std::shared_ptr<const Catalog> get();
  // Reloads unless a reload happened within the last second; returns the current copy.
  std::shared_ptr<const Catalog> refresh();

 private:
  const Settings &settings_;
  std::mutex mu_;
  std::shared_ptr<const Catalog> current_;
  std::chrono::steady_clock::time_point loaded_at_{};
  std::shared_ptr<const Catalog> load();
};

}  // namespace hb
