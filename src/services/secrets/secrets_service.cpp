#include "services/secrets/secrets_service.hpp"

#include <exception>
#include <mutex>

namespace harmonela {
namespace {

// The session is a few kilobytes; the cap only keeps a runaway caller from
// filling the keyring or the disk.
constexpr std::size_t kMaxSecretBytes = 1 << 20;

// Uses the system store when it answers at the first call, the file otherwise.
class SessionSecretStore final : public SecretStore {
 public:
  SessionSecretStore(std::filesystem::path file, SecretStoreConnector connect)
      : file_(make_file_secret_store(std::move(file))), connect_(std::move(connect)) {}

  Result<std::optional<std::string>> get(const std::string& key) override {
    std::lock_guard lock(mutex_);
    SecretStore* system = system_store();
    if (!system) return file_->get(key);
    auto value = system->get(key);
    if (!value) return give_up_on_system()->get(key);
    if (value.value()) return value;
    // Left in the file by a run that had no system store: move it over.
    auto old = file_->get(key);
    if (!old || !old.value()) return std::optional<std::string>{};
    if (system->set(key, *old.value())) (void)file_->remove(key);
    return old;
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex_);
    SecretStore* system = system_store();
    if (!system) return file_->set(key, value);
    if (auto stored = system->set(key, value); !stored) return give_up_on_system()->set(key, value);
    return file_->remove(key);
  }

  Result<void> remove(const std::string& key) override {
    std::lock_guard lock(mutex_);
    SecretStore* system = system_store();
    if (system) {
      if (auto removed = system->remove(key); !removed) give_up_on_system();
    }
    return file_->remove(key);
  }

 private:
  // A system store that failed or timed out once is not asked again in this
  // run: the session goes to the fallback file rather than being lost or
  // waiting on a keyring that does not answer.
  SecretStore* give_up_on_system() {
    system_.reset();
    return file_.get();
  }

  SecretStore* system_store() {
    if (!probed_) {
      probed_ = true;
      if (connect_) system_ = connect_();
    }
    return system_.get();
  }

  std::unique_ptr<SecretStore> file_;
  SecretStoreConnector connect_;
  std::unique_ptr<SecretStore> system_;
  bool probed_ = false;
  std::mutex mutex_;
};

Result<std::string> key_arg(const Json& args) {
  auto key = arg_string(args, "key");
  if (!key) return key.error();
  if (!is_valid_secret_key(key.value()))
    return make_error("invalid args: `key` must match [A-Za-z0-9._-]{1,128}");
  return key;
}

Result<std::string> value_arg(const Json& args) {
  auto value = arg_string(args, "value");
  if (!value) return value.error();
  if (value.value().size() > kMaxSecretBytes)
    return make_error("invalid args: `value` is larger than 1 MiB");
  // The Secret Service keeps C strings: a NUL would cut the value short.
  if (value.value().find('\0') != std::string::npos)
    return make_error("invalid args: `value` must not contain NUL");
  return value;
}

template <class F>
Handler guarded(F body) {
  return [body = std::move(body)](const Call& call) -> Result<Json> {
    try {
      return body(call);
    } catch (const std::exception& e) {
      return make_error(std::string("falha no armazenamento de segredos: ") + e.what());
    }
  };
}

}  // namespace

bool is_valid_secret_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<SecretStore> make_session_secret_store(std::filesystem::path fallback_file,
                                                       SecretStoreConnector connect) {
  return std::make_shared<SessionSecretStore>(std::move(fallback_file), std::move(connect));
}

void register_secrets_service(CommandRegistry& registry, std::shared_ptr<SecretStore> store) {
  registry.begin_service("secrets");
  registry.add("secrets.get", guarded([store](const Call& call) -> Result<Json> {
                 auto key = key_arg(call.args);
                 if (!key) return key.error();
                 auto value = store->get(key.value());
                 if (!value) return value.error();
                 return value.value() ? Json(*value.value()) : Json(nullptr);
               }));
  registry.add("secrets.set", guarded([store](const Call& call) -> Result<Json> {
                 auto key = key_arg(call.args);
                 if (!key) return key.error();
                 auto value = value_arg(call.args);
                 if (!value) return value.error();
                 if (auto stored = store->set(key.value(), value.value()); !stored)
                   return stored.error();
                 return Json(nullptr);
               }));
  registry.add("secrets.delete", guarded([store](const Call& call) -> Result<Json> {
                 auto key = key_arg(call.args);
                 if (!key) return key.error();
                 if (auto removed = store->remove(key.value()); !removed) return removed.error();
                 return Json(nullptr);
               }));
}

void register_secrets_service(CommandRegistry& registry, ServiceContext& context) {
  register_secrets_service(registry,
                           make_session_secret_store(context.dirs.config / kSessionSecretsFile));
}

}  // namespace harmonela
