// harmonela_backend_local: the local stand-in of the hosted backend.
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "db.hpp"
#include "encoding.hpp"
#include "server.hpp"

namespace hb {

namespace {
httplib::Server *g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}
}  // namespace

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void send_json(httplib::Response &res, int status, const std::string &body) {
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}

void send_json(httplib::Response &res, int status, const nlohmann::json &body) { send_json(res, status, body.dump()); }

bool check_api_key(const Context &ctx, const httplib::Request &req, httplib::Response &res) {
  std::string key = req.get_header_value("apikey");
  if (key.empty()) {
    send_json(res, 401, nlohmann::json{{"message", "No API key found in request"},
                                       {"hint", "No `apikey` request header or url param was found."}});
    return false;
  }
  if (key != ctx.settings.publishable_key) {
    send_json(res, 401, nlohmann::json{{"message", "Invalid API key"},
                                       {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    return false;
  }
  return true;
}

std::optional<std::string> bearer_token(const httplib::Request &req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.rfind("Bearer ", 0) == 0 || h.rfind("bearer ", 0) == 0)) return h.substr(7);
  return std::nullopt;
}

std::string raw_query(const httplib::Request &req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace hb

int main(int argc, char **argv) {
  using namespace hb;
  Settings settings;
  try {
    settings = load_settings(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "harmonela_backend_local: " << e.what() << "\n";
    return 2;
  }
  SchemaCache schema(settings);
  try {
    schema.get();
  } catch (const std::exception &e) {
    std::cerr << "harmonela_backend_local: " << e.what() << "\n";
    return 1;
  }
  Context ctx{settings, schema};

  httplib::Server server;
  const int threads = settings.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(16 * 1024 * 1024);
  server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    // Browsers' pre-flight checks; harmless for the desktop client.
    res.set_header("Access-Control-Allow-Origin", "*");
    if (req.method == "OPTIONS") {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers",
                     "apikey, authorization, content-type, prefer, accept, accept-profile, content-profile, "
                     "range, x-client-info, x-supabase-api-version");
      res.set_header("Access-Control-Max-Age", "86400");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // JSON answers of some size are gzip-encoded for a client that accepts it,
  // as the hosted backend does; the link tables of a large church are
  // megabytes of mostly repeated text.
  server.set_post_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    // Ranges are cut from the body as stored; those answers stay as they are.
    if (res.body.size() < kCompressFrom || res.has_header("Content-Encoding") || req.has_header("Range")) return;
    if (res.get_header_value("Content-Type").rfind("application/json", 0) != 0) return;
    res.set_header("Vary", "Accept-Encoding");
    if (!accepts_gzip(req.get_header_value("Accept-Encoding"))) return;
    if (auto packed = gzip_encode(res.body)) {
      res.body = std::move(*packed);
      res.set_header("Content-Encoding", "gzip");
      // The length was already set from the plain body.
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    }
  });
  server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
    std::string what = "unexpected failure";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception &e) {
      what = e.what();
    } catch (...) {
    }
    std::cerr << "harmonela_backend_local: " << what << "\n";
    send_json(res, 503, nlohmann::json{{"code", "PGRST000"}, {"message", "the backend is unavailable"},
                                       {"details", what}, {"hint", nullptr}});
  });
  if (settings.log_requests) {
    server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
      std::string coding = res.get_header_value("Content-Encoding");
      // The asked range, for tests that follow a streamed file's reads.
      std::string range = req.get_header_value("Range");
      std::cerr << req.method << " " << req.target << " " << res.status << (coding.empty() ? "" : " " + coding)
                << (range.empty() ? "" : " range=" + range) << "\n";
    });
  }
  server.Get("/health", [](const httplib::Request &, httplib::Response &res) {
    send_json(res, 200, nlohmann::json{{"name", "harmonela_backend_local"}, {"status", "ok"}});
  });
  register_rest(server, ctx);
  register_auth(server, ctx);
  register_storage(server, ctx);

  g_server = &server;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // SO_REUSEADDR only. The library's default also sets SO_REUSEPORT, with
  // which a second server started on a taken port binds without error and the
  // kernel then splits the connections between the two (each with its own
  // database and token secret).
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (!server.bind_to_port(settings.listen_host, settings.port)) {
    std::cerr << "harmonela_backend_local: cannot listen on " << settings.listen_host << ":" << settings.port << "\n";
    return 1;
  }
  std::cout << "listening on http://" << settings.listen_host << ":" << settings.port << std::endl;
  server.listen_after_bind();
  return 0;
}
