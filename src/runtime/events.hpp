#pragma once
// Events between host and interface. The interface registers listeners by
// event name; the host (media keys) or the interface itself emits to them.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/json.hpp"

namespace harmonela {

// Delivers one message to the interface; thread-safe, order-preserving.
using InterfacePush = std::function<void(Json)>;

class EventHub {
 public:
  void set_push(InterfacePush push);
  std::uint64_t listen(const std::string& event);
  bool unlisten(const std::string& event, std::uint64_t id);
  // Sends {"t":"e","event":name,"id":listener,"payload":payload} to every
  // listener of the event.
  void emit(const std::string& event, const Json& payload);
  // Pushes any message to the interface (channels use this).
  void push(Json message);

 private:
  std::mutex mu_;
  InterfacePush push_;
  std::uint64_t next_id_ = 1;
  std::multimap<std::string, std::uint64_t> listeners_;
};

}  // namespace harmonela
