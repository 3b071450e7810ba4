#pragma once
// Everything fixed at build time that shapes the application: identity, the
// window, the security boundary around the interface, the embedded files.
#include <pthread.h>

#include <memory>
#include <string>

#include "lib/permissions.hpp"
#include "runtime/assets.hpp"
#include "runtime/result.hpp"

namespace harmonela {

struct AppIdentity {
  std::string product_name = "Harmonela";
  std::string version;
  std::string identifier = "com.harmonela.app";
  std::string package_name = "harmonela-desktop";
  std::string description = "Harmonela — church music player";
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Harmonela";
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
};

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
};

// The origin the interface is served from.
inline constexpr const char* kAppScheme = "harmonela";
inline constexpr const char* kAppOrigin = "harmonela://localhost";

struct StaticContext {
  AppIdentity identity;
  WindowConfig window;
  std::string content_security_policy;
  PermissionSet permissions = PermissionSet::application();
  UpdaterSettings updater;
  AssetStore assets;
};

// The content-security policy for a backend base address (its own origin is
// allowed next to the hosted service's domains).
std::string build_content_security_policy(const std::string& backend_url);

// The settings fixed at build time; the interface's files are left to
// `InterfaceUnpacking`.
std::shared_ptr<StaticContext> build_static_context();

// Unpacks the embedded interface on a thread of its own (with an 8 MiB
// stack) from construction on, so the start goes on meanwhile; `take` waits
// for the files. Not copyable; the destructor waits for a thread not taken.
class InterfaceUnpacking {
 public:
  InterfaceUnpacking();
  ~InterfaceUnpacking();
  InterfaceUnpacking(const InterfaceUnpacking&) = delete;
  InterfaceUnpacking& operator=(const InterfaceUnpacking&) = delete;

  // The files, or why they could not be read; once.
  Result<AssetStore> take();

 private:
  void join();

  pthread_t thread_{};
  bool running_ = false;
  Result<AssetStore> result_;
};

}  // namespace harmonela
