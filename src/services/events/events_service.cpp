/*
 * Exposes the event hub to the interface as four commands. Each handler checks the event name
 * first, so a name that breaks the rule ends in an error before the hub is called, and then passes
 * the call on. Listening answers an id, which unlisten takes together with the name to end that
 * registration.
 */
#include "services/events/events_service.hpp"

namespace harmonela {
namespace {

Result<std::string> event_name(const Json& args) {
  auto name = arg_string(args, "event");
  if (!name) return name;
  const std::string& n = name.value();
  // Same rule as the interface's event names: letters, digits, "-", "/", ":", "_".
  if (n.empty()) return make_error("invalid event name");
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return make_error("invalid event name: " + n);
  }
  return name;
}

}  // namespace

void register_events_service(CommandRegistry& registry, ServiceContext& ctx) {
  registry.begin_service("events");
  // The handlers keep copies of this raw pointer, so the hub must outlive their use by the
  // registry.
  EventHub* hub = ctx.events;
  registry.add("event.listen", [hub](const Call& call) -> Result<Json> {
    auto name = event_name(call.args);
    if (!name) return name.error();
    return Json(hub->listen(name.value()));
  });
  registry.add("event.unlisten", [hub](const Call& call) -> Result<Json> {
    auto name = event_name(call.args);
    if (!name) return name.error();
    auto id = arg_int(call.args, "id");
    if (!id) return id.error();
    hub->unlisten(name.value(), static_cast<std::uint64_t>(id.value()));
    return Json(nullptr);
  });
  // A call without a payload still emits, with null in its place.
  auto emit = [hub](const Call& call) -> Result<Json> {
    auto name = event_name(call.args);
    if (!name) return name.error();
    hub->emit(name.value(), call.args.value("payload", Json(nullptr)));
    return Json(nullptr);
  };
  // One window: emitting to a target reaches the same listeners.
  registry.add("event.emit", emit);
  registry.add("event.emit_to", emit);
}

}  // namespace harmonela
