#pragma once
// Serves local audio files to the web view, which cannot play media from a
// custom scheme: a small HTTP/1.1 server on 127.0.0.1 only, on a port chosen
// by the system. A random per-run token as the first path segment and a
// checked Host header keep other local programs and web pages out; the rest
// of the path is the percent-encoded absolute file path, which must pass the
// file scope (the data and local-data directories).
//
// The page plays these files through a Web Audio gain stage, which hears a
// media element only when its source allows the page's origin: answers to a
// request from that one origin (and only that one) carry the CORS headers,
// and its preflight is answered. Other origins get no CORS headers, so their
// reads stay opaque, and the token and Host checks apply to every request.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <condition_variable>

#include "runtime/app_dirs.hpp"
#include "runtime/result.hpp"
#include "services/fs/fs_scope.hpp"

namespace harmonela {

class MediaServer {
 public:
  // Files under the application's data and local-data directories.
  // `page_origin` ("harmonela://localhost"): the one origin allowed to read
  // the files across origins; empty allows none.
  explicit MediaServer(const AppDirs& dirs, std::string page_origin = {});
  explicit MediaServer(FsScope scope, std::string page_origin = {});
  ~MediaServer();  // stops
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  Result<void> start();
  // "http://127.0.0.1:<port>/<token>/"; empty before start().
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  // Closes the listening socket and every open connection, then joins.
  void stop();

  // The address of a file: base_url() + the absolute path without its leading
  // slash, every byte percent-encoded except unreserved characters and "/".
  std::string url_for(const std::filesystem::path& absolute_path) const;

 private:
  void accept_loop();
  void serve(int fd);

  FsScope scope_;
  std::string page_origin_;
  std::string token_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::set<int> connections_;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ and "/".
std::string percent_encode_path(std::string_view path);

}  // namespace harmonela
