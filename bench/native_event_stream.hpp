#pragma once
// The same native event stream for the stream-encoder benchmarks: 20,000 "content" events of 24 words and a "done",
// cut into 16 KiB reads, replayed as a response body; and the encoders' events written out as the server does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/server/service.hpp"
#include "proxy/server/sse_event.hpp"
#include "runtime/runtime.hpp"
#include "streaming/sse_parser.hpp"
#include "words.hpp"

namespace corvane::bench {

inline std::vector<std::string> make_native_stream_chunks() {
  constexpr std::size_t kChunkBytes = 16384;
  std::mt19937 rng(7);
  std::string stream;
  for (int i = 0; i < 20000; ++i) {
    nlohmann::json event = {{"type", "content"}, {"text", words(rng, 24)}};
    stream += "data: " + corvane::json::to_json_string(event) + "\n\n";
  }
  stream += "data: {\"finish_reason\":\"stop\",\"type\":\"done\"}\n\n";
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) chunks.push_back(stream.substr(at, kChunkBytes));
  return chunks;
}

inline const std::vector<std::string>& stream_chunks() {
  static const std::vector<std::string> chunks = make_native_stream_chunks();
  return chunks;
}

inline std::int64_t stream_bytes() {
  std::int64_t total = 0;
  for (const auto& chunk : stream_chunks()) total += static_cast<std::int64_t>(chunk.size());
  return total;
}

// The stream's reads, one per pull.
class ReplayedBody final : public proxy::server::BodySource {
 public:
  boost::asio::awaitable<proxy::server::BodyFrame> next() override {
    if (at_ < stream_chunks().size()) co_return std::optional<std::string>(stream_chunks()[at_++]);
    co_return std::optional<std::string>();
  }

 private:
  std::size_t at_ = 0;
};

// Pulls the encoder's events to the end on `rt`, each written out and dropped as the server does. Gives the bytes
// written; counts the events in `events`.
template <class Encoder>
std::size_t write_out_events(runtime::Runtime& rt, Encoder& encoder, std::size_t& events) {
  return rt.block_on([&]() -> boost::asio::awaitable<std::size_t> {
    std::size_t written = 0;
    std::string bytes;
    for (;;) {
      auto pulling = encoder.next();
      std::optional<proxy::server::SseEvent> event = co_await std::move(pulling);
      if (!event) break;
      bytes.clear();
      proxy::server::append_sse_event(bytes, *event);
      written += bytes.size();
      ++events;
    }
    co_return written;
  }());
}

// The yardstick: the stream split with the event reader, each frame parsed and written back compactly. Gives the
// bytes written.
inline std::size_t split_parse_write_stream() {
  streaming::SseParser parser;
  std::size_t next_chunk = 0;
  std::size_t written = 0;
  std::string bytes;
  for (bool running = true; running;) {
    streaming::SsePoll polled = parser.poll();
    switch (polled.status) {
      case streaming::SseStatus::Frame: {
        auto parsed = corvane::json::parse_json(polled.frame);
        bytes.clear();
        if (parsed) corvane::json::append_json(bytes, *parsed);
        written += bytes.size();
        break;
      }
      case streaming::SseStatus::NeedInput:
        if (next_chunk < stream_chunks().size()) {
          parser.feed(stream_chunks()[next_chunk++]);
        } else {
          parser.end_of_body();
        }
        break;
      case streaming::SseStatus::Yield: break;
      case streaming::SseStatus::End:
      case streaming::SseStatus::Error: running = false; break;
    }
  }
  return written;
}

}  // namespace corvane::bench
