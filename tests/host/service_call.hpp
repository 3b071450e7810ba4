#pragma once
// Runs one registered command the way the dispatcher would, on the calling
// thread, so service tests go through the same handlers the interface reaches.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/permissions.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/registry.hpp"
#include "runtime/worker_pool.hpp"

namespace harmonela::test {

inline Result<Json> run_command(const CommandRegistry& registry, const std::string& command,
                                Json args, ChannelPtr channel = nullptr) {
  const Handler* handler = registry.find(command);
  if (!handler) return make_error("no handler for " + command);
  Call call;
  call.command = command;
  call.args = std::move(args);
  call.channel = std::move(channel);
  return (*handler)(call);
}

// Sends one call through a dispatcher (permission checks, worker pool) and
// waits for its answer, as a call from the interface would go.
inline Result<Json> dispatch_and_wait(const CommandRegistry& registry, const PermissionSet& permissions,
                                      WorkerPool& pool, const std::string& command, Json args,
                                      CallOrigin origin = {"main", true}) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> answer;
  Dispatcher dispatcher(registry, permissions, pool);
  Call call;
  call.command = command;
  call.args = std::move(args);
  call.origin = std::move(origin);
  dispatcher.dispatch(std::move(call), [&](Result<Json> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace harmonela::test
