#pragma once
// The interface files, unpacked once from the archive embedded in the
// executable and served from memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/result.hpp"

namespace harmonela {

struct Asset {
  std::string mime_type;
  std::string bytes;
};

class AssetStore {
 public:
  // Reads a gzip-compressed tar archive held in memory.
  static Result<AssetStore> from_tar_gz(const std::uint8_t* data, std::size_t size);

  // `path` as in a URL ("/index.html"); "/" means "/index.html".
  const Asset* find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, Asset> files_;
};

std::string mime_type_for(std::string_view path);

}  // namespace harmonela
