#include "services/app/app_service.hpp"

namespace harmonela {

void register_app_service(CommandRegistry& registry, const AppIdentity& identity,
                          const std::string& framework_version) {
  registry.begin_service("app");
  auto constant = [](Json value) {
    return [value = std::move(value)](const Call&) -> Result<Json> { return value; };
  };
  registry.add("app.version", constant(identity.version));
  registry.add("app.name", constant(identity.product_name));
  registry.add("app.identifier", constant(identity.identifier));
  registry.add("app.bundle_type", constant(nullptr));
  registry.add("app.framework_version", constant(framework_version));
  registry.add("app.supports_multiple_windows", constant(false));
  // Application-level events (reopen, open-url) do not exist on this
  // platform; registering a listener is accepted and never fires.
  registry.add("app.register_listener", constant(nullptr));
  registry.add("app.remove_listener", constant(nullptr));
}

}  // namespace harmonela
