#pragma once
// The secret store behind the secrets.* commands: where the interface keeps
// its persisted backend session, whose refresh token is a long-lived
// credential that must not sit in the web view's storage in the clear.
//
// The system's Secret Service (libsecret) holds it when one answers; without
// one the host falls back to a file that only the user can read.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace harmonela {

// Keys are short names chosen by the interface. The allow-list keeps them
// usable as Secret Service attributes and JSON keys, and keeps anything that
// looks like a path or a pattern out: ^[A-Za-z0-9._-]{1,128}$.
bool is_valid_secret_key(std::string_view key);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Nothing (not an error) when the key holds no value.
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual Result<void> set(const std::string& key, const std::string& value) = 0;
  // Removing a key that holds nothing is no error.
  virtual Result<void> remove(const std::string& key) = 0;
};

// One JSON object of key → value in `file`, mode 0600 whatever the umask,
// replaced atomically (temporary file + rename) on every change and removed
// when its last key goes. A file that cannot be parsed reads as an error and
// is replaced by the next change.
std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path file);

// The system's Secret Service: items of the schema "com.harmonela.app.Session"
// with the attribute "key", in the default collection. Null when no Secret
// Service answers (no session bus, no provider) and on platforms without one.
std::unique_ptr<SecretStore> connect_system_secret_store();

using SecretStoreConnector = std::function<std::unique_ptr<SecretStore>()>;

// The store the host uses. The first call asks `connect` for the system's
// store; when it answers, secrets live there (a value left in the fallback
// file by an earlier run without one is moved over on first read, and the
// file never keeps a key the system store holds); when it does not, the
// fallback file serves the whole run. Calls are serialised.
std::shared_ptr<SecretStore> make_session_secret_store(
    std::filesystem::path fallback_file, SecretStoreConnector connect = connect_system_secret_store);

}  // namespace harmonela
