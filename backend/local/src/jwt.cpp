/*
 * Signs and verifies HS256 tokens and supplies the base64url, SHA-256 and random token helpers.
 * Signing encodes header and payload, computes an HMAC over the joined text and appends it;
 * verifying undoes this and gives the claims back only when the signature and expiry hold. The
 * functions that call libsodium's hash, HMAC or random routines go through ensure_sodium first.
 */
#include "jwt.hpp"

#include <sodium.h>

#include <stdexcept>

namespace hb {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void ensure_sodium() {
  // A static local is initialised once, even with several threads. sodium_init returns 1 when it
  // has run before, so anything from 0 up is success.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

std::string hmac_sha256(std::string_view data, std::string_view key) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  // The init, update and final form accepts a key of any length, whereas the one-call form expects
  // a fixed size.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char *>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return std::string(reinterpret_cast<char *>(mac), sizeof mac);
}

}  // namespace

std::string base64url_encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i + 3 <= in.size()) {
    // Three bytes make 24 bits, cut into four groups of six: "Man" becomes "TWFu". The casts keep
    // bytes above 127 from being sign-extended over their neighbours.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    i += 3;
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two characters and two give three, with zero bits filling the last and
  // no padding: "M" becomes "TQ", "Ma" becomes "TWE".
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A single character left after the groups of four holds six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top after their byte has been emitted, so unsigned overflow does
    // no harm. In "TWE", T and W (19 and 22) give 1238; shifted right by 4 that is 77, "M", with
    // four bits kept for the next byte.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

std::string jwt_sign(const nlohmann::json &payload, std::string_view secret) {
  std::string signing_input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(signing_input, secret));
}

// The claims stay unused until the signature has matched; before that, only the structure and the
// algorithm are looked at.
std::variant<nlohmann::json, JwtError> jwt_verify(std::string_view token, std::string_view secret, long long now) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return JwtError::malformed;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return JwtError::malformed;
  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return JwtError::malformed;
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || !payload.is_object()) return JwtError::malformed;
  if (header.value("alg", std::string()) != "HS256") return JwtError::unsupported_algorithm;
  // The HMAC covers the text as received, up to the second dot. Encoding the parsed JSON again
  // could change key order or spacing and break the match.
  std::string expected = hmac_sha256(token.substr(0, second), secret);
  // The sizes must agree first, because sodium_memcmp reads the full expected length from both. It
  // compares in constant time, so timing does not show how many bytes matched.
  if (signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return JwtError::bad_signature;
  // A token without exp does not expire. One with exp 1000 passes at 999 and is expired at 1000.
  if (payload.contains("exp")) {
    if (!payload["exp"].is_number()) return JwtError::malformed;
    if (payload["exp"].get<double>() <= static_cast<double>(now)) return JwtError::expired;
  }
  return payload;
}

std::string sha256_hex(std::string_view data) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first, so the digest is 64 lowercase characters. Lookups
  // compare this text, so its form must stay the same for stored digests to match.
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string random_token(size_t n) {
  ensure_sodium();
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  return base64url_encode(bytes);
}

}  // namespace hb
