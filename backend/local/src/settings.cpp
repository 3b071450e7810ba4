/*
 * Settings are built in layers: the flags are collected first, then the config file they may name
 * is read, and the flags are copied over its values, so they win wherever they stand on the
 * command line. One pass over the merged map fills the fields and rejects unknown keys. Only then
 * is the secret file read and are the limits checked, so the order of the keys does not matter.
 */
#include "settings.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace hb {

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string normal_key(std::string k) {
  for (auto &c : k)
    if (c == '-') c = '_';
  return k;
}

void read_file(const std::string &path, std::map<std::string, std::string> &out) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read config file " + path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad config line: " + line);
    // The split is at the first '=', so a value may contain more of them, and a repeated key keeps
    // its last value.
    out[normal_key(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
  }
}

int to_int(const std::string &key, const std::string &v) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    // stoi stops at the first character it cannot use: "80x" gives 80 with used at 2 of 3. The
    // throw lands in the handler below, so trailing text, non-numbers and overflow share one
    // message.
    if (used != v.size()) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception &) {
    throw std::runtime_error("setting " + key + " needs a number, got \"" + v + "\"");
  }
}

// Empty counts as true because a bare switch such as --log-requests is stored without a value.
// Other words, "TRUE" included, give false.
bool to_bool(const std::string &v) { return v == "1" || v == "true" || v == "yes" || v == "on" || v.empty(); }

}  // namespace

Settings load_settings(int argc, char **argv) {
  std::map<std::string, std::string> kv;
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + a);
    a = a.substr(2);
    std::string key, value;
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      key = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      key = a;
      // Switches do not consume the next argument, so turning one off needs --log-requests=false.
      // Both spellings are listed because normal_key has not run yet.
      bool is_switch = key == "confirm-email" || key == "confirm_email" || key == "log-requests" || key == "log_requests";
      if (!is_switch) {
        if (i + 1 >= argc) throw std::runtime_error("--" + key + " needs a value");
        value = argv[++i];
      }
    }
    flags[normal_key(key)] = value;
  }
  if (flags.count("config")) read_file(flags["config"], kv);
  for (const auto &[k, v] : flags) kv[k] = v;

  Settings s;
  std::string secret_file;
  for (const auto &[k, v] : kv) {
    // Already used above; a config line inside the file does not load a further file.
    if (k == "config") continue;
    else if (k == "listen") s.listen_host = v;
    else if (k == "port") s.port = to_int(k, v);
    else if (k == "pg_host") s.pg_host = v;
    else if (k == "pg_port") s.pg_port = to_int(k, v);
    else if (k == "pg_database") s.pg_database = v;
    else if (k == "rest_role") s.rest_role = v;
    else if (k == "auth_role") s.auth_role = v;
    else if (k == "storage_role") s.storage_role = v;
    else if (k == "jwt_secret_file") secret_file = v;
    else if (k == "jwt_expiry") s.jwt_expiry = to_int(k, v);
    else if (k == "publishable_key") s.publishable_key = v;
    else if (k == "confirm_email") s.confirm_email = to_bool(v);
    else if (k == "storage_dir") s.storage_dir = v;
    else if (k == "threads") s.threads = to_int(k, v);
    else if (k == "log_requests") s.log_requests = to_bool(v);
    else if (k == "max_rows") s.max_rows = to_int(k, v);
    else if (k == "storage_range_delay_ms") s.storage_range_delay_ms = to_int(k, v);
    else throw std::runtime_error("unknown setting " + k);
  }
  if (secret_file.empty()) throw std::runtime_error("jwt_secret_file is required");
  std::ifstream in(secret_file);
  if (!in) throw std::runtime_error("cannot read the signing secret " + secret_file);
  std::stringstream ss;
  ss << in.rdbuf();
  // Trimming keeps the file's final newline out of the key, and the length check counts what
  // remains.
  s.jwt_secret = trim(ss.str());
  if (s.jwt_secret.size() < 32) throw std::runtime_error("the signing secret must have at least 32 characters");
  if (s.pg_host.empty()) throw std::runtime_error("pg_host is required");
  if (s.publishable_key.empty()) throw std::runtime_error("publishable_key must not be empty");
  if (s.jwt_expiry <= 0) throw std::runtime_error("jwt_expiry must be positive");
  // Too few threads are raised to one, while the other limits refuse to start.
  if (s.threads < 1) s.threads = 1;
  if (s.max_rows < 0) throw std::runtime_error("max_rows must not be negative");
  return s;
}

}  // namespace hb
