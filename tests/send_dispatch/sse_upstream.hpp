#pragma once
// A chat-wire upstream that streams server-sent events, for the streaming send tests: scripted answers (one per
// request), an optional gate that holds the rest of a stream until the test opens it, and a drain of a chunk stream.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "client/chunk_stream.hpp"
#include "client/test_server.hpp"

namespace corvane::client::testing {

// Opened once by the test; a handler waits for it (at most 20 s).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::string sse_data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// One chat chunk carrying `content` for choice 0, with a finish reason when one is given.
inline std::string content_chunk(std::string_view content, std::string_view finish = "") {
  std::string finish_member = finish.empty() ? "null" : "\"" + std::string(finish) + "\"";
  return R"({"id":"c1","object":"chat.completion.chunk","model":"m1","choices":[{"index":0,"delta":{"content":")" +
         std::string(content) + R"("},"finish_reason":)" + finish_member + "}]}";
}

inline std::string usage_chunk(std::string_view usage) {
  return R"({"id":"c1","object":"chat.completion.chunk","model":"m1","choices":[],"usage":)" + std::string(usage) +
         "}";
}

// A whole streamed answer: the texts as content chunks, the last one finishing with `finish`, then usage and
// "[DONE]".
inline std::string sse_answer(const std::vector<std::string>& texts, std::string_view finish, std::string_view usage) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += sse_data(content_chunk(texts[i], i + 1 == texts.size() ? finish : ""));
  }
  out += sse_data(usage_chunk(usage));
  out += sse_data("[DONE]");
  return out;
}

inline constexpr std::string_view kSseOkHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";

// The n-th request gets bodies[min(n, last)] as an event stream; a non-empty HTTP status line at the start of an
// entry is sent as it is instead.
inline TestServer::Handler sse_script(std::vector<std::string> bodies) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [bodies = std::move(bodies), counter](const RecordedRequest&, int fd) {
    const auto n = static_cast<std::size_t>(counter->fetch_add(1));
    const std::string& body = bodies[std::min(n, bodies.size() - 1)];
    if (body.starts_with("HTTP/1.1")) return send_all(fd, body);
    send_all(fd, kSseOkHead);
    send_all(fd, body);
    return false;
  };
}

using StreamItem = std::variant<std::string, gateway::GatewayError>;

inline boost::asio::awaitable<std::vector<StreamItem>> drain_stream(client::ChunkStream& stream) {
  std::vector<StreamItem> out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (*item) {
      out.emplace_back(std::move(**item));
    } else {
      out.emplace_back(std::move(item->error()));
    }
  }
  co_return out;
}

}  // namespace corvane::client::testing
