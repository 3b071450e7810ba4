/*
 * Hands out listener ids and turns an emitted event into one message per listener, with one mutex
 * guarding the push function, the ids and the listeners. Messages are dropped while no push
 * function is set.
 */
#include "runtime/events.hpp"

#include <vector>

namespace harmonela {

void EventHub::set_push(InterfacePush push) {
  std::lock_guard lock(mu_);
  push_ = std::move(push);
}

std::uint64_t EventHub::listen(const std::string& event) {
  std::lock_guard lock(mu_);
  auto id = next_id_++;
  listeners_.emplace(event, id);
  return id;
}

bool EventHub::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto [lo, hi] = listeners_.equal_range(event);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == id) {
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

void EventHub::emit(const std::string& event, const Json& payload) {
  InterfacePush push;
  std::vector<std::uint64_t> ids;
  {
    // Function and ids are copied so that the push runs unlocked and may call back into the hub; a
    // listener removed meanwhile can still get this event.
    std::lock_guard lock(mu_);
    push = push_;
    auto [lo, hi] = listeners_.equal_range(event);
    for (auto it = lo; it != hi; ++it) ids.push_back(it->second);
  }
  if (!push) return;
  for (auto id : ids) push(Json{{"t", "e"}, {"event", event}, {"id", id}, {"payload", payload}});
}

void EventHub::push(Json message) {
  InterfacePush push;
  {
    std::lock_guard lock(mu_);
    push = push_;
  }
  if (push) push(std::move(message));
}

}  // namespace harmonela
