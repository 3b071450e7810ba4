#pragma once
#include <functional>

#include "lib/permissions.hpp"
#include "runtime/registry.hpp"
#include "runtime/worker_pool.hpp"

namespace harmonela {

// Checks a call against the permission set, then runs its handler on the
// worker pool. The reply runs on a worker thread (or at once for a refusal);
// the platform layer carries it back to the main thread.
class Dispatcher {
 public:
  using Reply = std::function<void(Result<Json>)>;

  Dispatcher(const CommandRegistry& registry, const PermissionSet& permissions, WorkerPool& pool)
      : registry_(registry), permissions_(permissions), pool_(pool) {}

  void dispatch(Call call, Reply reply);

 private:
  const CommandRegistry& registry_;
  const PermissionSet& permissions_;
  WorkerPool& pool_;
};

}  // namespace harmonela
