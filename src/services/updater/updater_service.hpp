#pragma once
// The updater: check asks the release manifest whether a newer version is
// published, download fetches its archive with progress over the call's
// channel and answers only once the signature and the archive's version have
// been verified, install swaps the installed directory for the archive's.
// Offers and downloaded archives are held by resource id until installed or
// closed ("resources.close").
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/registry.hpp"
#include "services/http/http_service.hpp"

namespace harmonela {

struct UpdaterConfig {
  std::string endpoint;       // address of the release manifest
  std::string pubkey_base64;  // Base64 of the minisign public-key file
  std::string current_version;
  std::string platform;  // the manifest entry this build takes
  // The installed directory that updates replace (the running executable's
  // folder). Checks offer nothing when it cannot be replaced.
  std::filesystem::path install_dir;
  // Where the reasons for offering nothing go (standard error by default).
  std::function<void(const std::string&)> log;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
};

// Registers updater.check, updater.download, updater.install and
// updater.download_and_install, then the "resources" service's close, which
// releases an offer or a downloaded archive. The manifest comes through
// `http`'s own GET; the archive, read in pieces, through the HTTP service's
// commands registered earlier in the same `registry`.
std::shared_ptr<UpdaterService> register_updater_service(CommandRegistry& registry, std::shared_ptr<HttpService> http,
                                                         UpdaterConfig config);
void register_resources_service(CommandRegistry& registry, std::shared_ptr<UpdaterService> updater);

}  // namespace harmonela
