// Settings of the stand-in: read from a `key = value` file (--config) and then
// from `--key=value` flags, which win. Nothing here has a secret default: the
// signing secret must come from a file.
#pragma once

#include <string>

namespace hb {

struct Settings {
  std::string listen_host = "127.0.0.1";
  int port = 54321;
  std::string pg_host;  // the cluster's socket folder
  int pg_port = 5432;
  std::string pg_database = "harmonela";
  std::string rest_role = "authenticator";
  std::string auth_role = "supabase_auth_admin";
  std::string storage_role = "supabase_storage_admin";
  std::string jwt_secret;  // loaded from jwt_secret_file
  int jwt_expiry = 3600;   // access-token lifetime in seconds
  std::string publishable_key = "sb_publishable_harmonela_local_dev";
  bool confirm_email = false;  // sign-up then yields a user without a session
  std::string storage_dir;     // one folder per bucket
  int threads = 16;
  bool log_requests = false;
  // Most rows one read answers, as the hosted project's cap (0: no cap).
  long long max_rows = 1000;
  // Storage answers to a Range that does not start at byte 0 wait this long
  // (milliseconds), so tests can act while a streamed file is still loading.
  int storage_range_delay_ms = 0;
};

// Throws std::runtime_error with a readable message on a bad setting.
Settings load_settings(int argc, char **argv);

}  // namespace hb
