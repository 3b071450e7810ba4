/*
 * Listens on a loopback port picked by the kernel, accepts on one thread and gives each connection
 * a thread of its own. That thread reads one request, records a copy under the mutex, then calls
 * the handler with the request and the raw descriptor, so the handler writes the reply itself, for
 * example with the two free helpers. Destruction ends the acceptor first and then waits for the
 * connection threads, so a handler that never returns blocks it.
 */
#pragma once
// A small HTTP server on the loopback interface for host tests: every
// connection is answered by one handler that writes raw HTTP, then closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harmonela::test {

struct Received {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that has hung up into a failed send instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers every connection with one handler call, then closes it.
class ScriptServer {
 public:
  using Handler = std::function<void(const Received&, int fd)>;

  explicit ScriptServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends the loop. Only after this join is the
    // descriptor closed and `workers_` read without the lock, as nobody adds to it any more.
    acceptor_.join();
    ::close(fd_);
    for (auto& w : workers_) w.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::uint16_t port = 0;
  std::atomic<int> connections{0};

 private:
  void serve(int c) {
    std::string buf;
    char chunk[8192];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // A connection that ends before the blank line is neither recorded nor handed to the
      // handler, though `connections` has counted it.
      if (n <= 0) return (void)::close(c);
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    Received r;
    std::string head = buf.substr(0, end);
    std::size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    r.method = line.substr(0, line.find(' '));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
    r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    while (eol != std::string::npos) {
      std::size_t next = head.find("\r\n", eol + 2);
      std::string field = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
      std::string name = field.substr(0, field.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = field.size() > name.size() + 1 ? field.substr(name.size() + 2) : "";
      eol = next;
    }
    // The last read may have gone past the head; those bytes start the body.
    r.body = buf.substr(end + 4);
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      r.body.append(chunk, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler answers, so a client holding the response finds its request in
      // received(). The lock ends before the handler runs.
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    handler_(r, c);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Received> received_;
};

inline std::string response(int status, const std::string& reason, const std::string& body,
                     const std::string& extra = "") {
  // `extra` must be whole header lines, each ending in CRLF, because the blank line follows it
  // directly.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

}  // namespace harmonela::test
