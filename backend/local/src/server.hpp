// Shared pieces of the HTTP handlers.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "schema_loader.hpp"
#include "settings.hpp"

namespace hb {

struct Context {
  const Settings &settings;
  SchemaCache &schema;
};

void send_json(httplib::Response &res, int status, const std::string &body);
void send_json(httplib::Response &res, int status, const nlohmann::json &body);

// Refuses the request (401) unless its `apikey` header is the publishable key.
bool check_api_key(const Context &ctx, const httplib::Request &req, httplib::Response &res);

// The bearer token of the request, if any.
std::optional<std::string> bearer_token(const httplib::Request &req);

// The query string of the request exactly as sent (still percent-encoded).
std::string raw_query(const httplib::Request &req);

void register_rest(httplib::Server &server, Context &ctx);
void register_auth(httplib::Server &server, Context &ctx);
void register_storage(httplib::Server &server, Context &ctx);

long long unix_now();

}  // namespace hb
