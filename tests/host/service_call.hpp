#pragma once
// Runs one registered command the way the dispatcher would, on the calling
// thread, so service tests go through the same handlers the interface reaches.
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <utility>

#include "lib/permissions.hpp"
#include "runtime/bridge_codec.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/app_dirs.hpp"
#include "runtime/registry.hpp"
#include "runtime/worker_pool.hpp"

namespace harmonela::test {

// A fresh directory under /tmp (links resolved), named after `tag`.
inline std::filesystem::path make_temp_top(const std::string& tag) {
  std::string tmpl = "/tmp/harmonela-" + tag + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return std::filesystem::canonical(tmpl);
}

// The application directories laid out under `top` as on a Linux desktop
// (data and local data are one folder, logs inside it).
inline AppDirs app_dirs_under(const std::filesystem::path& top) {
  AppDirs dirs;
  dirs.config = top / "config/com.harmonela.app";
  dirs.data = top / "share/com.harmonela.app";
  dirs.local_data = dirs.data;
  dirs.cache = top / "cache/com.harmonela.app";
  dirs.log = dirs.data / "logs";
  return dirs;
}

// The whole content of a file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// Sends one call through a dispatcher (its message read on the worker,
// permission checks, the handler) and waits for its answer, as a call from
// the interface would go.
inline Result<Json> dispatch_and_wait(const CommandRegistry& registry, const PermissionSet& permissions,
                                      WorkerPool& pool, const std::string& command, Json args,
                                      CallOrigin origin = {"main", true}) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> answer;
  Dispatcher dispatcher(registry, permissions, pool);
  const Json message{{"cmd", command}, {"args", std::move(args)}, {"channel", nullptr}};
  dispatcher.dispatch(to_wire_json(message), std::move(origin), nullptr, [&](Result<Json> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace harmonela::test
