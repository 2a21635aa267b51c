/*
 * Accepts loopback connections on one thread and gives each connection a worker thread that reads
 * a request, calls the shared callback and repeats. Bytes left after one request stay buffered for
 * the next, so a connection can carry many. The callback is called from several workers at once
 * and must allow that. Destruction waits for the workers, and an idle one ends only when its peer
 * closes, so clients must disconnect first.
 */
#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 for benchmarks: one thread per connection, keep-alive, every request read
// whole (head and content-length body) and answered by `respond`, which writes to the socket itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::bench {

// Writes all of `out`; false when the peer is gone.
inline bool send_all(int fd, std::string_view out) {
  while (!out.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class LoopbackServer {
 public:
  // `respond(fd)` answers one request; false closes the connection.
  explicit LoopbackServer(std::function<bool(int)> respond, int backlog = 64) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the workers because this thread is the one that appends to workers_. The
    // shutdown above is what wakes its blocked accept.
    accept_.join();
    for (auto& w : workers_) w.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(int c) {
    char buf[65536];
    std::string in;
    for (;;) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      const auto end = in.find("\r\n\r\n");
      std::string head = in.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      // The head was lowercased, so the search ignores case. 15 is the length of
      // "content-length:", and stoul skips the space after it.
      if (auto p = head.find("content-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 15));
      // With the blank line at offset 100 and a 2-byte body, the request is complete at 106 bytes.
      while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + length);
      if (!respond_(c)) return (void)::close(c);
    }
  }

  std::function<bool(int)> respond_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::bench
