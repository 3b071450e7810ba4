// storage/v1/object/public/<bucket>/<path>: files of public buckets, served
// from one folder per bucket. Like the hosted service, public objects need no
// key: the update check fetches its manifest without extra headers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db.hpp"
#include "paths.hpp"
#include "query.hpp"
#include "server.hpp"

namespace hb {

namespace {

void not_found(httplib::Response &res, const std::string &what) {
  send_json(res, 404, nlohmann::json{{"statusCode", "404"}, {"error", "not_found"}, {"message", what}});
}

// Percent-decoding of a path segment: '+' is a plus here, not a space.
std::string decode_path(const std::string &in) {
  std::string protected_plus;
  for (char c : in) protected_plus += c == '+' ? std::string("%2B") : std::string(1, c);
  return url_decode(protected_plus);
}

void handle_public_object(Context &ctx, const httplib::Request &req, httplib::Response &res) {
  auto object = parse_object_path(decode_path(req.matches[1].str()));
  if (!object || ctx.settings.storage_dir.empty()) return not_found(res, "Object not found");
  auto &conn = Connection::for_role(ctx.settings, ctx.settings.storage_role);
  auto r = conn.exec("select public from storage.buckets where id = $1", {object->bucket});
  if (!r.ok() || r.rows() != 1 || r.get(0, 0) != "t") return not_found(res, "Bucket not found");

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::path(ctx.settings.storage_dir) / object->bucket, ec);
  if (ec) return not_found(res, "Object not found");
  fs::path file = fs::weakly_canonical(root / object->path, ec);
  if (ec) return not_found(res, "Object not found");
  // Links inside the folder must not lead out of it either.
  auto rel = file.lexically_relative(root);
  if (rel.empty() || rel.native().rfind("..", 0) == 0 || !fs::is_regular_file(file, ec))
    return not_found(res, "Object not found");
  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found(res, "Object not found");
  std::stringstream ss;
  ss << in.rdbuf();
  // Like the hosted storage, a Range request gets its part as 206 with the
  // total in Content-Range (416 past the end). The server library cuts the
  // part and writes both headers when the status is left to it; a status set
  // here would send the part under 200, which a streaming reader takes for
  // the whole file.
  if (req.ranges.empty()) res.status = 200;
  else if (ctx.settings.storage_range_delay_ms > 0 && req.ranges.front().first > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ctx.settings.storage_range_delay_ms));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(ss.str(), content_type_for(object->path).c_str());
}

}  // namespace

void register_storage(httplib::Server &server, Context &ctx) {
  auto handler = [&ctx](const httplib::Request &req, httplib::Response &res) { handle_public_object(ctx, req, res); };
  server.Get(R"(/storage/v1/object/public/(.+))", handler);
}

}  // namespace hb
