#pragma once
// Requests, bodies and answers for driving layers through the service interface on a test runtime.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proxy/server/service.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "test_support/channel_body.hpp"

namespace corvane::proxy::testing {

using boost::asio::awaitable;
using server::BodyFrame;

inline server::Request request(std::string method, std::string target, std::string body = "{}") {
  server::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = server::body_from_bytes(std::move(body));
  return r;
}

// A request body that hands out its bytes in frames of `frame` bytes without declaring its length, and notes
// whether anything was read from it.
class FramedBody final : public server::RequestBody {
 public:
  FramedBody(std::string bytes, std::size_t frame, bool fail_at_end = false)
      : bytes_(std::move(bytes)), frame_(frame), fail_at_end_(fail_at_end) {}

  awaitable<BodyFrame> next() override {
    read_ = true;
    if (offset_ < bytes_.size()) {
      std::string piece = bytes_.substr(offset_, frame_);
      offset_ += piece.size();
      co_return BodyFrame(std::move(piece));
    }
    if (fail_at_end_) co_return BodyFrame(std::unexpect, server::BodyError{"connection reset"});
    finished_ = true;
    co_return BodyFrame(std::nullopt);
  }
  std::optional<std::uint64_t> length_hint() const override { return std::nullopt; }
  bool finished() const override { return finished_; }
  bool was_read() const { return read_; }

 private:
  std::string bytes_;
  std::size_t frame_;
  bool fail_at_end_;
  std::size_t offset_ = 0;
  bool read_ = false;
  bool finished_ = false;
};

using ChannelSource = test_support::ChannelBody;

// The whole answer body, or the failure that ended it.
inline awaitable<std::expected<std::string, std::string>> drain(server::Response& response) {
  if (auto* text = std::get_if<std::string>(&response.body)) co_return *text;
  auto& source = std::get<std::unique_ptr<server::BodySource>>(response.body);
  std::string out;
  for (;;) {
    auto frame = co_await source->next();
    if (!frame) co_return std::unexpected(frame.error().message);
    if (!*frame) co_return out;
    out += **frame;
  }
}

}  // namespace corvane::proxy::testing
