#pragma once
// Reading response bodies in the handler tests: every frame until the end, or one frame at a time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/service.hpp"
#include "test_support/chunk_streams.hpp"

namespace corvane::handler_tests {

// The frames up to the end; a failure frame ends the list as "<failed: message>".
inline boost::asio::awaitable<std::vector<std::string>> drain_frames(proxy::server::BodySource& body) {
  std::vector<std::string> frames;
  for (;;) {
    auto reading = body.next();
    proxy::server::BodyFrame frame = co_await std::move(reading);
    if (!frame) {
      frames.push_back("<failed: " + frame.error().message + ">");
      co_return frames;
    }
    if (!*frame) co_return frames;
    frames.push_back(std::move(**frame));
  }
}

inline std::vector<std::string> frames_of(proxy::server::BodySource& body) {
  return test_support::run_awaitable(drain_frames(body));
}

// The body of a whole answer; empty for a streamed one.
inline std::string text_of(const proxy::server::Response& response) {
  const auto* text = std::get_if<std::string>(&response.body);
  return text != nullptr ? *text : std::string();
}

inline std::string header_of(const proxy::server::Response& response, std::string_view name) {
  auto value = response.headers.get(name);
  return value ? std::string(*value) : std::string("<none>");
}

}  // namespace corvane::handler_tests
