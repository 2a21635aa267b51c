#pragma once
// Holding an upstream body whole in memory, always under three limits at once: a byte limit, an idle timeout
// between chunks and a total deadline. Error bodies and non-streamed JSON answers are read this way; event streams
// are read piece by piece elsewhere.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "client/upstream_client.hpp"

namespace corvane::client {

struct BodyReadError {
  enum class Kind : std::uint8_t { Transport = 0, TooLarge = 1, Timeout = 2, TooComplex = 3 };
  Kind kind = Kind::Transport;
  std::optional<gateway::TransportError> transport;  // set for Transport
};

struct ErrorBody {
  std::string raw_bytes;  // exactly as delivered, content coding undone
  std::string body_text;  // the same bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD
};

// The whole body, or Transport, TooLarge or Timeout. An announced length above `max_bytes` is refused before any
// body byte is read; a coded body is counted after decoding. The response is consumed either way.
boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_body_bounded(HttpResponse response,
                                                                                    Nanos idle_timeout,
                                                                                    SteadyTime total_deadline,
                                                                                    std::uint64_t max_bytes);

// read_body_bounded's answer when it needs no wait: a whole body that has arrived already, a refused announced
// length, or no time left; the response is then consumed. Otherwise nothing, and the response is untouched.
std::optional<std::expected<std::string, BodyReadError>> read_body_at_hand(HttpResponse& response, Nanos idle_timeout,
                                                                           SteadyTime total_deadline,
                                                                           std::uint64_t max_bytes);

boost::asio::awaitable<std::expected<ErrorBody, BodyReadError>> read_error_text(HttpResponse response,
                                                                                Nanos idle_timeout,
                                                                                SteadyTime total_deadline,
                                                                                std::uint64_t max_bytes);

// The body as JSON under the upstream budget (depth 128, 65,536 nodes, 40 MiB): TooComplex over it, Transport for
// text that is not one JSON document.
boost::asio::awaitable<std::expected<nlohmann::json, BodyReadError>> read_json_body(HttpResponse response,
                                                                                    Nanos idle_timeout,
                                                                                    SteadyTime total_deadline,
                                                                                    std::uint64_t max_bytes);

// The text of a whole body read as read_json_body reads it.
std::expected<nlohmann::json, BodyReadError> json_body_value(std::string_view bytes);

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane::client
