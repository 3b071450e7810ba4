#pragma once
// secrets.get {key} → text or null; secrets.set {key, value}; secrets.delete
// {key}. Used by the interface's session storage only.
#include <memory>

#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/secrets/secret_store.hpp"

namespace harmonela {

// The name of the fallback file in the application's configuration directory.
inline constexpr const char* kSessionSecretsFile = "session-secrets.json";

void register_secrets_service(CommandRegistry& registry, ServiceContext& context);
// The same commands over a given store (tests).
void register_secrets_service(CommandRegistry& registry, std::shared_ptr<SecretStore> store);

}  // namespace harmonela
