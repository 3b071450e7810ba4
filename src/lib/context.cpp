#include "lib/context.hpp"

#include <pthread.h>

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
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, host_end);
}

Result<std::shared_ptr<StaticContext>> build_now() {
  auto ctx = std::make_shared<StaticContext>();
  ctx->identity.version = app_version();
  ctx->content_security_policy = build_content_security_policy(build::kSupabaseUrl);
  ctx->updater = UpdaterSettings{build::kUpdateEndpoint, build::kUpdatePubkey};
  auto size = static_cast<std::size_t>(harmonela_ui_archive_end - harmonela_ui_archive_start);
  auto assets = AssetStore::from_tar_gz(harmonela_ui_archive_start, size);
  if (!assets) return assets.error();
  ctx->assets = std::move(assets).value();
  return ctx;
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
  csp += "script-src 'self' 'unsafe-inline'; ";
  csp += "style-src 'self' 'unsafe-inline'";
  return csp;
}

Result<std::shared_ptr<StaticContext>> build_static_context() {
  struct Job {
    Result<std::shared_ptr<StaticContext>> result = make_error("static context not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    static_cast<Job*>(p)->result = build_now();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error("could not start the context thread");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace harmonela
