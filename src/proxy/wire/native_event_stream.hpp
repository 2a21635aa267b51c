#pragma once
// The native event stream of the chat handler as its re-encoders read it. The stream is a body of event-stream
// text, but when it is one of ours it also hands its events over as values, and the encoders take them so: no
// event is written as text and read back. What a value gives the encoder is exactly what its text would have, the
// reader's limits included.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "model/stream_event.hpp"
#include "proxy/server/service.hpp"
#include "streaming/sse_parser.hpp"

namespace corvane::proxy::wire {

// An event of the gateway's own stream past the reader's 8 MiB frame or line limit: the gateway's limit, named as
// such, not a failure of the upstream.
inline constexpr std::string_view kStreamEventTooLarge = "stream event exceeds the gateway's 8 MiB event limit";

// What a client is told when the gateway's own stream cannot be read on: kStreamEventTooLarge for an event past the
// event limit, else `otherwise`.
std::string_view native_read_failure(streaming::SseError error, std::string_view otherwise);

// One item of the stream: an event, or a frame of text (a frame the stream only has as text, or its end).
using NativeEventItem = std::variant<model::StreamEvent, server::BodyFrame>;

// A body that can also be read item by item. Read it one way or the other, never both.
class NativeEventSource : public server::BodySource {
 public:
  // The next item when the stream has it at hand, else nothing.
  virtual std::optional<NativeEventItem> ready_event() = 0;
  virtual boost::asio::awaitable<NativeEventItem> next_event() = 0;
};

// What the reader of the native stream gives: the data text of a frame (or the end or a failure), or a "content"
// event's text as a value (its frame left empty), or (for a reader that asked for them) a "usage" or "done" event
// as a value, each with the size its data text has.
struct NativeRead {
  streaming::SsePoll polled;
  std::optional<std::string> content;
  std::uint64_t data_bytes = 0;
  std::optional<model::StreamEvent> event;
};

// Reads the native stream `inner` through `reader` (its event-stream reader, whose limits stay in force): by value
// when `inner` is a NativeEventSource, else as text. `held_chunk` keeps a fed chunk alive while the reader scans
// it; `scratch` is room for an event's data text.
class NativeEventReader {
 public:
  explicit NativeEventReader(streaming::SseLimits limits) : reader_(limits) {}

  void attach(std::unique_ptr<server::BodySource> inner);
  // "usage" and "done" events the stream hands over as values are given as values too, not as their data text.
  void give_typed_events() { typed_events_ = true; }
  // Stops reading for good: every later read is the end.
  void close();

  // A frame, the end or a failure without a wait; nothing when it would need input or a turn of the loop.
  std::optional<NativeRead> at_hand();
  // The same, waiting for it.
  boost::asio::awaitable<NativeRead> next();

 private:
  // Turns an event value into what its frame would have given, built in `out` (the event may be spent); false
  // when it went to the reader as text or was left out.
  bool take_event(model::StreamEvent& event, std::optional<NativeRead>& out);
  void feed(server::BodyFrame frame);

  std::unique_ptr<server::BodySource> inner_;
  NativeEventSource* events_ = nullptr;  // inner_ when it hands over values
  streaming::SseParser reader_;
  std::string held_chunk_;
  std::string scratch_;
  bool typed_events_ = false;
};

}  // namespace corvane::proxy::wire
