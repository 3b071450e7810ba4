/*
 * Turns the interface's JSON messages into BridgeRequest values, and results back into text or raw
 * bytes. A request is checked field by field, and byte markers are revived only in `args`, once
 * the other fields have passed. On the way out a value that is itself binary leaves as raw bytes,
 * while binary values nested in a result are wrapped as base64 text.
 */
#include "runtime/bridge_codec.hpp"

#include <sodium.h>

namespace harmonela {
namespace {

// `args` itself is at depth 0, so a value at depth 64 is still accepted and one at 65 is refused,
// which bounds the recursion.
constexpr std::size_t kMaxDepth = 64;

// Replaces every {"$b64": text} by a binary value, in place.
Result<void> revive_bytes(Json& v, std::size_t depth) {
  if (depth > kMaxDepth) return make_error("invalid message: nested too deeply");
  if (v.is_object()) {
    // {"$b64": "AQI="} becomes the two bytes 1 and 2, but with a second key beside it the object
    // stays an object.
    if (v.size() == 1 && v.contains("$b64")) {
      const Json& text = v["$b64"];
      if (!text.is_string()) return make_error("invalid message: $b64 must be text");
      auto decoded = base64_decode(text.get_ref<const std::string&>());
      if (!decoded) return decoded.error();
      const std::string& s = decoded.value();
      // `text` refers into `v` and dies with this assignment; the bytes come from the decoded
      // copy.
      v = Json::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
      return {};
    }
    for (auto& [_, child] : v.items()) {
      auto r = revive_bytes(child, depth + 1);
      if (!r) return r;
    }
  } else if (v.is_array()) {
    for (auto& child : v) {
      auto r = revive_bytes(child, depth + 1);
      if (!r) return r;
    }
  }
  return {};
}

Json wrap_bytes(const Json& v) {
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return Json{{"$b64", base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))}};
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = wrap_bytes(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& child : v) out.push_back(wrap_bytes(child));
    return out;
  }
  return v;
}

// Lets to_wire_json skip wrap_bytes, which rebuilds the whole tree, when there is no binary value
// in it.
bool has_bytes(const Json& v) {
  if (v.is_binary()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& child : v)
      if (has_bytes(child)) return true;
  }
  return false;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return make_error("base64: crypto library unavailable");
  // Four characters carry three bytes, and the extra 3 cover a remainder of the division: 8
  // characters get room for 9 bytes and fill at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With no characters to ignore and no end pointer, a line break or leftover text fails the
  // decoding instead of being dropped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return make_error("invalid message: bad base64");
  out.resize(len);
  return out;
}

Result<BridgeRequest> decode_request(std::string_view body) {
  Json msg = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return make_error("invalid message: not JSON");
  if (!msg.is_object()) return make_error("invalid message: expected an object");
  BridgeRequest req;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return make_error("invalid message: `cmd` must be a non-empty text");
  req.command = cmd->get<std::string>();
  auto args = msg.find("args");
  if (args != msg.end() && !args->is_null()) {
    if (!args->is_object()) return make_error("invalid message: `args` must be an object");
    req.args = std::move(*args);
  }
  auto channel = msg.find("channel");
  if (channel != msg.end() && !channel->is_null()) {
    if (!channel->is_number_unsigned() || channel->get<std::uint64_t>() == 0)
      return make_error("invalid message: `channel` must be a positive integer");
    req.channel = channel->get<std::uint64_t>();
  }
  auto revived = revive_bytes(req.args, 0);
  if (!revived) return revived.error();
  return req;
}

std::string to_wire_json(const Json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  if (has_bytes(value)) return wrap_bytes(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

EncodedAnswer encode_value(const Json& value) {
  if (value.is_binary()) {
    const auto& b = value.get_binary();
    return {"application/octet-stream", std::string(b.begin(), b.end())};
  }
  return {"application/json", to_wire_json(value)};
}

}  // namespace harmonela
