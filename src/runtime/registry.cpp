/*
 * Keeps handlers by command name and reads typed arguments for them, reporting a wrong one as an
 * error.
 */
#include "runtime/registry.hpp"

#include <cmath>

namespace harmonela {

void CommandRegistry::begin_service(std::string name) { services_.push_back(std::move(name)); }

void CommandRegistry::add(std::string command, Handler handler) {
  // Adding a name again replaces its handler but keeps its first place in the order.
  if (!handlers_.count(command)) order_.push_back(command);
  handlers_[std::move(command)] = std::move(handler);
}

const Handler* CommandRegistry::find(std::string_view command) const {
  auto it = handlers_.find(std::string(command));
  // The address stays valid when the map grows, which the dispatcher relies on while a call waits
  // in the pool.
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::commands() const { return order_; }

Result<std::string> arg_string(const Json& args, const char* key) {
  if (!args.is_object()) return make_error("invalid args: expected an object");
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return make_error(std::string("invalid args: `") + key + "` must be a string");
  return it->get<std::string>();
}

Result<std::int64_t> arg_int(const Json& args, const char* key) {
  if (!args.is_object()) return make_error("invalid args: expected an object");
  auto it = args.find(key);
  if (it != args.end()) {
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
      double d = it->get<double>();
      // Takes 3.0 as 3 and refuses 3.5; below 9.0e15, which is under 2^53, a double holds each
      // whole number exactly.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
        return static_cast<std::int64_t>(d);
    }
  }
  return make_error(std::string("invalid args: `") + key + "` must be an integer");
}

}  // namespace harmonela
