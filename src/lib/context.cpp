#include "lib/context.hpp"

#include "build_config.hpp"
#include "lib/app_version.hpp"

extern "C" const unsigned char harmonela_ui_archive_start[];
extern "C" const unsigned char harmonela_ui_archive_end[];

namespace harmonela {
namespace {

// "scheme://host[:port]" of a URL, or empty when it has none.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  // Starting past "://" keeps its slashes from ending the origin. Without a path the result is
  // npos, and substr keeps the whole URL.
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, host_end);
}

Result<AssetStore> unpack_interface() {
  auto size = static_cast<std::size_t>(harmonela_ui_archive_end - harmonela_ui_archive_start);
  return AssetStore::from_tar_gz(harmonela_ui_archive_start, size);
}

}  // namespace

std::string build_content_security_policy(const std::string& backend_url) {
  // Loopback over http covers the local backend and the local-media server
  // (which listens on an ephemeral loopback port).
  const std::string loopback = "http://127.0.0.1:*";
  std::string backend = origin_of(backend_url);
  std::string backend_extra;
  if (!backend.empty() && backend.rfind("http://127.0.0.1:", 0) != 0) {
    backend_extra = " " + backend;
    if (backend.rfind("https://", 0) == 0) backend_extra += " wss://" + backend.substr(8);
  }
  std::string csp;
  csp += "default-src 'self'; ";
  csp += "connect-src 'self' " + loopback +
         " https://*.supabase.co https://*.supabase.in wss://*.supabase.co https://i.ytimg.com"
         " https://*.googlevideo.com" + backend_extra + "; ";
  csp += "img-src 'self' data: https://i.ytimg.com " + loopback + " blob:; ";
  csp += "media-src " + loopback + " blob: https://*.googlevideo.com; ";
  // Only the interface's own files run: a script that reaches the page's
  // text (a stored title, say) is never executed. Styles stay inline-able,
  // since the components set their own positions and sizes.
  csp += "script-src 'self'; ";
  csp += "style-src 'self' 'unsafe-inline'";
  return csp;
}

std::shared_ptr<StaticContext> build_static_context() {
  auto ctx = std::make_shared<StaticContext>();
  ctx->identity.version = app_version();
  ctx->content_security_policy = build_content_security_policy(build::kSupabaseUrl);
  ctx->updater = UpdaterSettings{build::kUpdateEndpoint, build::kUpdatePubkey};
  return ctx;
}

InterfaceUnpacking::InterfaceUnpacking() : result_(make_error("embedded interface not unpacked")) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  auto body = [](void* self) -> void* {
    static_cast<InterfaceUnpacking*>(self)->result_ = unpack_interface();
    return nullptr;
  };
  // The thread writes through `this`, so the object must stay in place until joined.
  running_ = pthread_create(&thread_, &attr, body, this) == 0;
  pthread_attr_destroy(&attr);
  if (!running_) result_ = unpack_interface();  // no thread: on the caller's
}

InterfaceUnpacking::~InterfaceUnpacking() { join(); }

void InterfaceUnpacking::join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  // Cleared so that the destructor, running after `take`, does not join the same thread twice,
  // which is undefined.
  running_ = false;
}

Result<AssetStore> InterfaceUnpacking::take() {
  join();
  Result<AssetStore> out = std::move(result_);
  // A second `take` gets this error rather than a moved-from store.
  result_ = make_error("embedded interface already taken");
  return out;
}

}  // namespace harmonela
