/*
 * Accepted sockets go from one accepting thread to a worker thread each, which parses requests off
 * the byte stream, records them and passes them to the handler until it returns false or the peer
 * stops sending. The test thread reads the records as copies or waits for a count. One mutex
 * guards the records, the open descriptors and the worker list. Destruction stops accepting first,
 * then wakes the workers and joins them, so a handler that does not return holds it up.
 */
#pragma once
// A small blocking HTTP/1.1 server on 127.0.0.1 for the client tests: every connection gets a thread, every request
// is recorded, and the test's handler writes whatever bytes it likes back (with pauses, bad framing, and so on).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::client::testing {

struct RecordedRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // Header names match without regard to case, and a repeated header gives one entry per
  // occurrence in the order sent. The size check comes first, so name[i] stays in range.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
      if (same) out.push_back(v);
    }
    return out;
  }
};

// A send may take only part of the data, so the rest goes out in further rounds. With MSG_NOSIGNAL
// a peer that has gone away gives false instead of a SIGPIPE that would end the test process.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class TestServer {
 public:
  // Writes the answer to one request; returning false closes the connection.
  using Handler = std::function<bool(const RecordedRequest&, int fd)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    // Set before the shutdown, because accept_loop retries a failed accept unless it sees this
    // flag.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      // Shutdown makes a blocked recv return, while closing stays with the worker in finish. The
      // lock must be released before the joins, since finish takes it too.
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_.load(); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool stopping() const { return stopping_.load(); }
  // Whether `count` requests have arrived within `limit`: a test that must act while a request is in progress
  // waits for it here rather than sleeping for a guess.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (requests_.size() >= count) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      RecordedRequest req;
      // This view points into buf, so buf must stay unchanged until the headers have been copied
      // out.
      std::string_view head(buf.data(), end);
      auto line_end = head.find("\r\n");
      req.request_line = std::string(head.substr(0, line_end));
      std::size_t length = 0;
      while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const auto line = head.substr(0, line_end);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0) length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, length);
      // Bytes past the body belong to the next request on this connection and stay in buf.
      buf.erase(0, length);
      {
        // Recorded before the handler runs, so wait_for_requests can see a request whose answer is
        // still being written. The lock is dropped first because the handler may pause.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (!handler_(req, fd)) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Closing and erasing under one lock keeps the destructor from shutting down a descriptor
    // number the system has already reused.
    std::erase(open_fds_, fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// "HTTP/1.1 <status>" with the given headers and a content-length body.
inline std::string simple_response(int status, std::string_view body, std::string_view extra_headers = "") {
  // Each extra header must bring its own \r\n, as the one after them forms the blank line. Status
  // 200 with body "hi" gives "HTTP/1.1 200 X\r\ncontent-length: 2\r\n\r\nhi".
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace corvane::client::testing
