// HS256 JSON Web Tokens: the access tokens the auth endpoints hand out and the
// REST endpoints accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace hb {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string jwt_sign(const nlohmann::json &payload, std::string_view secret);

enum class JwtError { malformed, bad_signature, unsupported_algorithm, expired };

// The payload of a token signed with `secret` that has not expired at `now`
// (seconds since the epoch). Only HS256 is accepted.
std::variant<nlohmann::json, JwtError> jwt_verify(std::string_view token, std::string_view secret, long long now);

// Hex SHA-256, for storing refresh tokens without keeping the tokens themselves.
std::string sha256_hex(std::string_view data);

// `n` random bytes from the system's generator, base64url-encoded.
std::string random_token(size_t n);

}  // namespace hb
