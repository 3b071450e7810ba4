#pragma once
// Runs one registered command the way the dispatcher would, on the calling
// thread, so service tests go through the same handlers the interface reaches.
#include <string>
#include <utility>

#include "runtime/registry.hpp"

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

}  // namespace harmonela::test
