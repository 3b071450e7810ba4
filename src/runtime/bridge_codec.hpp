#pragma once
// The wire form between interface and host: JSON texts in which byte data is
// {"$b64": "<base64>"}; a result that is only bytes travels raw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace harmonela {

struct BridgeRequest {
  std::string command;
  Json args = Json::object();
  std::optional<std::uint64_t> channel;
};

// Parses {"cmd": text, "args": object, "channel": id|null}. Malformed input
// yields an error, never an exception.
Result<BridgeRequest> decode_request(std::string_view body);

struct EncodedAnswer {
  std::string content_type;  // "application/json" or "application/octet-stream"
  std::string body;
};

EncodedAnswer encode_value(const Json& value);

// JSON text of a value, byte data as {"$b64": ...}.
std::string to_wire_json(const Json& value);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace harmonela
