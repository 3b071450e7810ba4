#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "lib/permissions.hpp"
#include "runtime/registry.hpp"
#include "runtime/worker_pool.hpp"

namespace harmonela {

// Takes a call's message as it came from the interface and, on the worker
// pool, reads it, checks it against the permission set and runs its handler.
// The thread that hands the message over does no more than that: a large
// message (a sync's writes, megabytes of JSON) is parsed on the worker, so
// the main thread stays free for the window and for other calls' answers.
// The reply runs on a worker thread; the platform layer carries it back to
// the main thread.
class Dispatcher {
 public:
  using Reply = std::function<void(Result<Json>)>;
  // The channel the interface opened for a call, by its id.
  using OpenChannel = std::function<ChannelPtr(std::uint64_t id)>;

  Dispatcher(const CommandRegistry& registry, const PermissionSet& permissions, WorkerPool& pool)
      : registry_(registry), permissions_(permissions), pool_(pool) {}

  void dispatch(std::string message, CallOrigin origin, OpenChannel open_channel, Reply reply);

 private:
  Result<Json> run(const std::string& message, CallOrigin origin, const OpenChannel& open_channel) const;

  const CommandRegistry& registry_;
  const PermissionSet& permissions_;
  WorkerPool& pool_;
};

}  // namespace harmonela
