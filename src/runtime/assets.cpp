/*
 * Unpacks the embedded interface from a gzipped tar into memory and answers path lookups from it.
 * Loading stores each regular file under a path that starts with a slash, with its type derived
 * from the extension. Lookups return pointers into the store, good only while it lives and is
 * unchanged.
 */
#include "runtime/assets.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace harmonela {

// Takes what follows the last dot, so `/a.min.js` gives `js`. The comparison is case-sensitive:
// `PNG` falls through to the generic type.
std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}

Result<AssetStore> AssetStore::from_tar_gz(const std::uint8_t* data, std::size_t size) {
  // The deleter frees the reader on each early return below.
  std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  if (archive_read_open_memory(ar.get(), data, size) != ARCHIVE_OK)
    return make_error(std::string("embedded interface unreadable: ") + archive_error_string(ar.get()));
  AssetStore store;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(ar.get(), &entry)) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string name = archive_entry_pathname(entry);
    // Erases the dot alone: `./index.html` becomes `/index.html`. The next line gives a bare
    // `index.html` the same form, which find() needs.
    if (name.rfind("./", 0) == 0) name.erase(0, 1);
    if (name.empty() || name[0] != '/') name.insert(name.begin(), '/');
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(archive_entry_size(entry)));
    la_ssize_t got = archive_read_data(ar.get(), bytes.data(), bytes.size());
    if (got < 0 || static_cast<std::size_t>(got) != bytes.size())
      return make_error("embedded interface truncated at " + name);
    // A later entry of the same name replaces the earlier one.
    store.files_[name] = Asset{mime_type_for(name), std::move(bytes)};
  }
  if (rc != ARCHIVE_EOF)
    return make_error(std::string("embedded interface unreadable: ") + archive_error_string(ar.get()));
  if (!store.find("/index.html")) return make_error("embedded interface has no index.html");
  return store;
}

const Asset* AssetStore::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = files_.find(std::string(path));
  return it == files_.end() ? nullptr : &it->second;
}

const Asset* AssetStore::for_request(std::string_view path) const {
  if (const Asset* file = find(path)) return file;
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A missing `/app.js` has a dot in its last part and gives null, whereas `/library/3` is taken
  // for a route of the page and gets the index.
  if (path.empty() || path.front() != '/' || last.find('.') != std::string_view::npos) return nullptr;
  return find("/index.html");
}

}  // namespace harmonela
