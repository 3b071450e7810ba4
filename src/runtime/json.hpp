#pragma once
#include <nlohmann/json.hpp>

namespace harmonela {
// Byte data inside a Json value is held as a binary value (Json::binary_t);
// the bridge carries it to the interface without a per-byte number array.
using Json = nlohmann::json;
}  // namespace harmonela
