#include "lib/permissions.hpp"

namespace harmonela {

PermissionSet PermissionSet::application() {
  return PermissionSet(
      "main",
      {
          // database (any address)
          "db.load", "db.execute", "db.select", "db.execute_batch", "db.stage_batch",
          "db.drop_staged", "db.close",
          // files (scope: the five application directories, checked by the service)
          "fs.copy_file", "fs.create", "fs.exists", "fs.stat", "fs.lstat", "fs.fstat",
          "fs.truncate", "fs.ftruncate", "fs.mkdir", "fs.open", "fs.read", "fs.read_dir",
          "fs.read_file", "fs.read_text_file", "fs.read_text_file_lines",
          "fs.read_text_file_lines_next", "fs.remove", "fs.rename", "fs.seek", "fs.watch",
          "fs.unwatch", "fs.write", "fs.write_file", "fs.write_text_file",
          // processes (scope: the interface's jobs of yt-dlp and ffmpeg, checked by the service)
          "process.execute", "process.spawn", "process.kill",
          // HTTP (scope: the URL allow-list, checked by the service)
          "http.fetch", "http.send", "http.read_body", "http.cancel", "http.cancel_body",
          // paths
          "path.resolve_directory", "path.resolve", "path.normalize", "path.join",
          "path.dirname", "path.basename", "path.extname", "path.is_absolute",
          // events
          "event.listen", "event.unlisten", "event.emit", "event.emit_to",
          // application
          "app.version", "app.name", "app.identifier", "app.bundle_type",
          "app.framework_version", "app.register_listener", "app.remove_listener",
          "app.supports_multiple_windows",
          // session secrets (keys limited to a short allow-list, checked by the service)
          "secrets.get", "secrets.set", "secrets.delete",
          // the desktop's media controls (values checked by the service)
          "now_playing.update",
          // process control
          "process_control.restart", "process_control.exit",
          // updater (scope: the update settings)
          "updater.check", "updater.download", "updater.install", "updater.download_and_install",
          // window and resource queries
          "window.inner_size", "window.outer_size", "window.title", "window.is_visible",
          "window.is_focused", "window.is_maximized", "window.is_minimized", "window.theme",
          "resources.close",
          // the program's own commands, always callable
          "ensure_ffmpeg", "ensure_yt_dlp", "prepare_export", "finish_export", "discard_export",
      });
}

PermissionSet::PermissionSet(std::string window_label, std::set<std::string, std::less<>> granted)
    : window_label_(std::move(window_label)), granted_(std::move(granted)) {}

Result<void> PermissionSet::check_origin(const Call& call) const {
  if (call.origin.window_label != window_label_ || !call.origin.local_content)
    return make_error(call.command + " not allowed: the caller has no permissions");
  return {};
}

Result<void> PermissionSet::check(const Call& call) const {
  if (auto origin = check_origin(call); !origin) return origin;
  if (!granted_.count(call.command))
    return make_error(call.command + " not allowed by the permission set");
  return {};
}

}  // namespace harmonela
