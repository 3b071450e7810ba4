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

  // What a request of the page's origin gets: the file of that name, or for
  // a route of the interface ("/services/<id>", loaded again after a reload
  // or a crash of the page) the index page, which routes it. A name with an
  // extension is a file and is never answered with the page: a missing
  // script or font stays "not found".
  const Asset* for_request(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, Asset> files_;
};

std::string mime_type_for(std::string_view path);

}  // namespace harmonela
