/*
 * Collects an HTTP response body into one string under a byte limit, an idle timeout and a total
 * deadline, and turns it into error text or JSON. read_body_bounded does the waiting;
 * read_body_at_hand makes the same checks without suspending, so a caller can try it first and
 * await the other when it gets nothing. read_error_text and read_json_body both go through
 * read_body_bounded and pass its failure on unchanged, decoding only a body that arrived whole.
 */
#include "client/body/body_reader.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "json/bounded.hpp"

namespace corvane::client {

using gateway::TransportError;
using gateway::TransportErrorKind;

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, BodyReadError>> read_body_bounded(HttpResponse response, Nanos idle_timeout,
                                                                             SteadyTime total_deadline,
                                                                             std::uint64_t max_bytes) {
  using Kind = BodyReadError::Kind;
  if (const auto announced = response.exact_length(); announced && *announced > max_bytes) {
    response.cancel();
    co_return std::unexpected(BodyReadError{Kind::TooLarge, std::nullopt});
  }
  std::string buffer;
  for (;;) {
    // Worked out anew for each read, so every chunk restarts the idle clock while the total
    // deadline stays put. With 30 s idle and 40 s in total, a chunk at 25 s would allow waiting
    // until 55 s, but the earlier deadline of 40 s wins.
    const auto idle = deadline_after(idle_timeout);
    if (!idle) co_return std::unexpected(BodyReadError{Kind::Timeout, std::nullopt});
    const auto chunk_deadline = earlier_deadline(*idle, total_deadline);
    // A whole answer has usually arrived by now: taken in one go, checked as the reads below would check it.
    if (auto whole = response.ready_whole_body(chunk_deadline)) {
      if (whole->size() > max_bytes) co_return std::unexpected(BodyReadError{Kind::TooLarge, std::nullopt});
      // The read of the end that would follow.
      if (!deadline_after(idle_timeout)) co_return std::unexpected(BodyReadError{Kind::Timeout, std::nullopt});
      co_return std::move(*whole);
    }
    auto event = co_await response.next_chunk(chunk_deadline);
    if (!event) {
      if (event.error().kind == TransportErrorKind::Deadline)
        co_return std::unexpected(BodyReadError{Kind::Timeout, std::nullopt});
      co_return std::unexpected(BodyReadError{Kind::Transport, std::move(event.error())});
    }
    if (!*event) co_return buffer;
    std::string& chunk = **event;
    // Checking the chunk alone first keeps the subtraction from wrapping below zero, and no sum is
    // formed that could overflow. With a limit of 10 and 7 bytes held, a chunk of 3 passes (7 > 7
    // is false) and a chunk of 4 is refused (7 > 6).
    if (chunk.size() > max_bytes || buffer.size() > max_bytes - chunk.size())
      co_return std::unexpected(BodyReadError{Kind::TooLarge, std::nullopt});
    if (buffer.empty()) {
      buffer = std::move(chunk);  // most bodies come whole in one chunk
    } else {
      buffer += chunk;
    }
  }
}

std::optional<std::expected<std::string, BodyReadError>> read_body_at_hand(HttpResponse& response, Nanos idle_timeout,
                                                                           SteadyTime total_deadline,
                                                                           std::uint64_t max_bytes) {
  // The steps of read_body_bounded up to its first wait; a response it answers for goes as it would there.
  using Kind = BodyReadError::Kind;
  if (const auto announced = response.exact_length(); announced && *announced > max_bytes) {
    // Moving into a local ends the response on return, as the by-value parameter of
    // read_body_bounded would; the caller is left with a moved-from object.
    HttpResponse consumed(std::move(response));
    consumed.cancel();
    return std::unexpected(BodyReadError{Kind::TooLarge, std::nullopt});
  }
  const auto idle = deadline_after(idle_timeout);
  if (!idle) {
    HttpResponse consumed(std::move(response));
    return std::unexpected(BodyReadError{Kind::Timeout, std::nullopt});
  }
  auto whole = response.ready_whole_body(earlier_deadline(*idle, total_deadline));
  // The one way out that leaves the response with the caller, who can still pass it to
  // read_body_bounded.
  if (!whole) return std::nullopt;
  HttpResponse consumed(std::move(response));
  if (whole->size() > max_bytes) return std::unexpected(BodyReadError{Kind::TooLarge, std::nullopt});
  if (!deadline_after(idle_timeout)) return std::unexpected(BodyReadError{Kind::Timeout, std::nullopt});
  return std::move(*whole);
}

// Walks the input once, copying well-formed sequences and replacing the rest. The output can
// outgrow the reserved size, since one bad byte becomes three.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0, C1 and F5 to FF can't start a valid sequence, and a continuation byte can't stand first;
    // all of these reach the last branch and are replaced one byte at a time.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // Narrowing the second byte shuts out overlong forms (after E0 and F0), surrogates (after
      // ED) and values above U+10FFFF (after F4).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < n; ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80;
      const unsigned char h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    // `j` counts the bytes accepted, the lead included. E2 82 41 stops with j = 2, giving one
    // replacement for E2 82, and 41 is then read afresh as "A". ED A0 80 stops with j = 1, and A0
    // and 80 are replaced singly, three in all.
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
    } else {
      out += kReplacement;  // the maximal subpart read so far is one replacement
    }
    i += j;
  }
  return out;
}

asio::awaitable<std::expected<ErrorBody, BodyReadError>> read_error_text(HttpResponse response, Nanos idle_timeout,
                                                                         SteadyTime total_deadline,
                                                                         std::uint64_t max_bytes) {
  auto bytes = co_await read_body_bounded(std::move(response), idle_timeout, total_deadline, max_bytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  ErrorBody body;
  // Has to come before the move below, which takes the bytes away.
  body.body_text = utf8_lossy(*bytes);
  body.raw_bytes = std::move(*bytes);
  co_return body;
}

std::expected<nlohmann::json, BodyReadError> json_body_value(std::string_view bytes) {
  auto parsed = json::json_from_slice_bounded(bytes, json::UPSTREAM_JSON_BUDGET);
  if (parsed) return std::move(*parsed);
  // The reader's own nesting refusal (past 128 open levels) is a complexity failure too, not a syntax error.
  if (parsed.error().exceeds_complexity_limit())
    return std::unexpected(BodyReadError{BodyReadError::Kind::TooComplex, std::nullopt});
  return std::unexpected(BodyReadError{
      BodyReadError::Kind::Transport,
      TransportError{TransportErrorKind::Decode, parsed.error().error->to_string(), 0}});
}

asio::awaitable<std::expected<nlohmann::json, BodyReadError>> read_json_body(HttpResponse response, Nanos idle_timeout,
                                                                             SteadyTime total_deadline,
                                                                             std::uint64_t max_bytes) {
  auto bytes = co_await read_body_bounded(std::move(response), idle_timeout, total_deadline, max_bytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return json_body_value(*bytes);
}

}  // namespace corvane::client
