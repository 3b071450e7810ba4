#pragma once
#include <filesystem>

namespace harmonela {

// The application's own per-user directories (named after the bundle
// identifier) plus the user's Downloads directory.
struct AppDirs {
  std::filesystem::path config;      // $APPCONFIG
  std::filesystem::path data;        // $APPDATA
  std::filesystem::path local_data;  // $APPLOCALDATA
  std::filesystem::path cache;       // $APPCACHE
  std::filesystem::path log;         // $APPLOG
  std::filesystem::path downloads;   // the user's Downloads directory
  std::filesystem::path home;
};

// Where the external tools are installed ("$APPLOCALDATA/bin"). Only their
// installers write there; the process service runs programs from it.
inline std::filesystem::path tools_dir(const AppDirs& dirs) { return dirs.local_data / "bin"; }

}  // namespace harmonela
