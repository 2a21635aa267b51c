/*
 * Sends raw bytes over a loopback connection and parses the responses, so a test decides exactly
 * what goes on the wire. Received bytes enter one buffer through fill(), which waits no longer
 * than the caller's deadline; read_until and read_exact take bytes off its front and leave the
 * rest for the next read. read_response is built on those two, while wait_closed and
 * readable_within observe the connection without consuming anything. A Client owns its descriptor,
 * with -1 meaning closed.
 */
#pragma once
// A blocking HTTP/1.1 test client on plain sockets, with a timeout on every wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy::server::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  bool chunked = false;

  // An absent header and an empty one both give an empty string; the name must be passed in lower
  // case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  Client() = default;
  explicit Client(std::uint16_t port) { open(port); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The source gives up its descriptor, so only one destructor closes it.
  Client(Client&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }
  ~Client() { close(); }

  // False when the connection is refused.
  bool open(std::uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    // Without Nagle's delay, small pieces of a request leave as soon as they are sent.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `pattern` is buffered; false on timeout or end of stream. Consumes through the pattern.
  bool read_until(std::string_view pattern, Ms timeout, std::string* consumed = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The whole buffer is searched again after each read, so a pattern split between two reads
      // is found.
      auto pos = buffer_.find(pattern);
      if (pos != std::string::npos) {
        if (consumed) *consumed = buffer_.substr(0, pos + pattern.size());
        buffer_.erase(0, pos + pattern.size());
        return true;
      }
      if (fill(deadline) <= 0) return false;
    }
  }

  bool read_exact(std::size_t n, Ms timeout, std::string* out) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < n) {
      if (fill(deadline) <= 0) return false;
    }
    *out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }

  // One whole response (content-length, chunked, or up to the close when neither).
  std::optional<Reply> read_response(Ms timeout = 10s, bool head_request = false) {
    std::string head;
    if (!read_until("\r\n\r\n", timeout, &head)) return std::nullopt;
    Reply reply;
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The status digits sit at offsets 9 to 11, as in "HTTP/1.1 200", which is 12 characters long.
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    // Stops before the final blank line. For "HTTP/1.1 200 OK" without headers, head has 19 bytes
    // and pos starts at 17, so the loop does not run.
    while (pos < head.size() - 2) {
      auto end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
      pos = end + 2;
    }
    // These responses have no body even when a content-length is present, so reading one would
    // wait in vain.
    if (head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) return reply;
    if (reply.header("transfer-encoding") == "chunked") {
      reply.chunked = true;
      for (;;) {
        std::string size_line;
        if (!read_until("\r\n", timeout, &size_line)) return std::nullopt;
        // The size is hexadecimal and parsing stops at the line break: "1a" gives 26.
        auto size = std::stoul(size_line, nullptr, 16);
        if (size == 0) {
          if (!read_until("\r\n", timeout)) return std::nullopt;
          return reply;
        }
        std::string chunk;
        // Two bytes more than the size, to consume the line break that follows the chunk's data.
        if (!read_exact(size + 2, timeout, &chunk)) return std::nullopt;
        reply.body += chunk.substr(0, size);
      }
    }
    if (reply.headers.count("content-length")) {
      if (!read_exact(std::stoul(reply.header("content-length")), timeout, &reply.body)) return std::nullopt;
      return reply;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline) > 0) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    return reply;
  }

  // True when the peer closes (end of stream or reset) within `timeout`; bytes that arrive first go to `received`.
  bool wait_closed(Ms timeout, std::string* received = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto n = fill(deadline);
      if (n == 0 || n == -2) break;
      if (n == -1) return false;
    }
    // Includes bytes buffered before this call, so a test that expects "" must have read the
    // earlier response whole.
    if (received) *received = buffer_;
    return true;
  }

  // True when some byte arrives (or the peer closes) within `timeout`.
  bool readable_within(Ms timeout) {
    // Bytes already moved into the buffer are invisible to poll.
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  std::string& buffered() { return buffer_; }

 private:
  // >0 bytes read, 0 end of stream, -1 timeout, -2 error.
  long fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still picks up what has already
    // arrived.
    if (left.count() < 0) left = Ms(0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return -1;
    if (r < 0) return -2;
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return -2;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace corvane::proxy::server::testing
