#pragma once
// The commands the interface can call, by name. Each host service registers
// its operations here; the dispatcher checks permissions before any of them
// runs and serves them on the worker pool.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace harmonela {

// An ordered stream of messages to the interface for one call (process output,
// download progress). send() is thread-safe and keeps the order of the sends.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(Json message) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Who asked: the window label and whether the page is the application's own
// embedded content (remote content gets no permissions at all).
struct CallOrigin {
  std::string window_label;
  bool local_content = false;
};

struct Call {
  std::string command;  // e.g. "db.select"
  Json args = Json::object();
  ChannelPtr channel;  // set when the interface opened a channel for the call
  CallOrigin origin;
};

// Handlers run on a worker thread; they may block.
using Handler = std::function<Result<Json>(const Call&)>;

class CommandRegistry {
 public:
  // Starts a new service group; the commands added after it belong to it.
  // The order of services is the order of registration at start-up.
  void begin_service(std::string name);
  void add(std::string command, Handler handler);

  const Handler* find(std::string_view command) const;
  const std::vector<std::string>& services() const { return services_; }
  std::vector<std::string> commands() const;

 private:
  std::vector<std::string> services_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Handler> handlers_;
};

// Small helpers for handlers reading their arguments.
Result<std::string> arg_string(const Json& args, const char* key);
Result<std::int64_t> arg_int(const Json& args, const char* key);

}  // namespace harmonela
