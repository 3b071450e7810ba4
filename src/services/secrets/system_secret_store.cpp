#include "services/secrets/secret_store.hpp"

#if defined(__linux__)
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace harmonela {

#if defined(__linux__)
namespace {

const SecretSchema* session_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.harmonela.app.Session";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// A keyring that never answers (a locked one whose unlock prompt nobody can
// see, a provider stuck on the bus) must not hang sign-in: every call gets a
// deadline, after which it is cancelled and reported as a failure.
constexpr auto kConnectDeadline = std::chrono::seconds(5);
constexpr auto kCallDeadline = std::chrono::seconds(20);

template <class F>
auto with_deadline(std::chrono::seconds deadline, F&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, deadline, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

Error keyring_error(GError* err) {
  std::string text = "falha no chaveiro do sistema: ";
  text += err && err->message ? err->message : "erro desconhecido";
  g_clear_error(&err);
  return make_error(std::move(text));
}

// The libsecret calls block on D-Bus (and on an unlock prompt when the
// keyring is locked); the handlers run on worker threads, so that is fine.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(SecretService* service) : service_(service) {}
  ~LibsecretStore() override { g_object_unref(service_); }

  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* err = nullptr;
    gchar* value = with_deadline(kCallDeadline, [&](GCancellable* c) {
      return secret_password_lookup_sync(session_schema(), c, &err, "key", key.c_str(), nullptr);
    });
    if (err) return keyring_error(err);
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);  // wipes the copy libsecret made
    return std::optional<std::string>{std::move(out)};
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    GError* err = nullptr;
    const std::string label = "Harmonela — sessão (" + key + ")";
    with_deadline(kCallDeadline, [&](GCancellable* c) {
      return secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        value.c_str(), c, &err, "key", key.c_str(), nullptr);
    });
    if (err) return keyring_error(err);
    return {};
  }

  Result<void> remove(const std::string& key) override {
    GError* err = nullptr;
    with_deadline(kCallDeadline, [&](GCancellable* c) {
      return secret_password_clear_sync(session_schema(), c, &err, "key", key.c_str(), nullptr);
    });
    if (err) return keyring_error(err);
    return {};
  }

 private:
  SecretService* service_;
};

}  // namespace

std::unique_ptr<SecretStore> connect_system_secret_store() {
  // Opening a session proves that a Secret Service is on the bus and talks.
  GError* err = nullptr;
  SecretService* service = with_deadline(kConnectDeadline, [&](GCancellable* c) {
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &err);
  });
  if (!service) {
    g_clear_error(&err);
    return nullptr;
  }
  return std::make_unique<LibsecretStore>(service);
}

#else

std::unique_ptr<SecretStore> connect_system_secret_store() { return nullptr; }

#endif

}  // namespace harmonela
