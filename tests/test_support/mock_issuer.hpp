#pragma once
// An OAuth issuer on 127.0.0.1 for the sign-in tests: each path answers from its own list of replies in turn (the
// last one repeats), unknown paths answer 500, and every request is recorded.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/test_server.hpp"

namespace corvane::test_support {

struct IssuerReply {
  int status = 200;
  std::string body;
  std::string extra_headers;  // whole header lines, each ended by CRLF
};

class MockIssuer {
 public:
  MockIssuer()
      : server_([this](const client::testing::RecordedRequest& request, int fd) { return answer(request, fd); }) {}

  void on(const std::string& path, std::vector<IssuerReply> replies) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::deque<IssuerReply>(replies.begin(), replies.end());
  }

  // Every answer on `path` is written only after `delay`.
  void delay(const std::string& path, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    delays_[path] = pause;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<client::testing::RecordedRequest> requests() const { return server_.requests(); }
  // The path of each request, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(path_of(request));
    return out;
  }

  static std::string path_of(const client::testing::RecordedRequest& request) {
    const auto start = request.request_line.find(' ') + 1;
    return request.request_line.substr(start, request.request_line.find(' ', start) - start);
  }

 private:
  bool answer(const client::testing::RecordedRequest& request, int fd) {
    IssuerReply reply{500, "{}", ""};
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      auto found = replies_.find(path_of(request));
      if (found != replies_.end() && !found->second.empty()) {
        reply = found->second.front();
        if (found->second.size() > 1) found->second.pop_front();
      }
      if (auto slow = delays_.find(path_of(request)); slow != delays_.end()) delay = slow->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return client::testing::send_all(fd, client::testing::simple_response(reply.status, reply.body, reply.extra_headers));
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<IssuerReply>> replies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  client::testing::TestServer server_;  // last: stops before the replies go
};

// Undoes application/x-www-form-urlencoded into its fields, in order.
inline std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    const auto eq = field.find('=');
    fields.emplace_back(decode(field.substr(0, eq)), eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return fields;
}

// A JWT whose claims are `claims`; header and signature are placeholders.
inline std::string unsigned_jwt(std::string_view claims_json) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "h.";
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : claims_json) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out + ".sig";
}

}  // namespace corvane::test_support
