#include "proxy/handlers/chat_stream_events.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/convert.hpp"
#include "json/write.hpp"
#include "model/stream_event.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/server/sse_event.hpp"
#include "proxy/wire/native_event_stream.hpp"
#include "proxy/wire/responses/identity.hpp"

namespace corvane::proxy::handlers {
namespace {

constexpr std::size_t kEventJsonStartBytes = 128;

std::string event_frame(const server::SseEvent& event) {
  std::string frame;
  server::append_sse_event(frame, event);
  return frame;
}

// The "error" event that ends a stream: {"error":{normalised},"message":M,"type":"error"}. Nothing when it cannot
// be written.
std::optional<std::string> failure_frame(const gateway::GatewayError& error) {
  try {
    const nlohmann::json payload = sse_error_payload(error.display());
    return event_frame(server::SseEvent{"error", corvane::json::to_json_string(payload)});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The event's frame, its data text written in place: the same bytes as append_sse_event gives for it.
std::optional<std::string> stream_event_frame(const model::StreamEvent& event) {
  try {
    const std::string_view kind = model::stream_event_kind(event);
    std::string frame;
    frame.reserve(kEventJsonStartBytes + kind.size() + 16);
    frame += "event: ";
    frame += kind;
    frame += "\ndata: ";
    if (!model::write_stream_event_json(event, frame)) return std::nullopt;
    frame += "\n\n";
    return frame;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class ChatStreamEvents final : public wire::NativeEventSource {
 public:
  ChatStreamEvents(UpstreamStream upstream, bool response_identity) : identity_wanted_(response_identity) {
    if (upstream) {
      stream_ = std::move(*upstream);
      values_ = dynamic_cast<dispatch::ChunkValueSource*>(stream_.get());
      valued_ = dynamic_cast<dispatch::ValuedChunkSource*>(stream_.get());
    } else {
      opening_error_.emplace(std::move(upstream.error()));
    }
  }

  // Events of the chunk at hand, and chunks the upstream stream has queued, go out without a wait.
  std::optional<wire::NativeEventItem> ready_event() override {
    if (finished_) return text_item(std::nullopt);
    if (opening_error_) {
      auto frame = failure_frame(*opening_error_);
      opening_error_.reset();
      return finish_with(std::move(frame));
    }
    for (;;) {
      if (position_ < events_.size()) {
        // The event is moved once, into the item.
        return std::optional<wire::NativeEventItem>(std::in_place, std::in_place_index<0>,
                                                    std::move(events_[position_++]));
      }
      events_.clear();
      position_ = 0;
      if (!stream_) return finish_with(std::nullopt);
      if (valued_ != nullptr) {
        // A queued chunk is read where it lies, not moved out first.
        bool ended = false;
        if (dispatch::ValuedChunk* chunk = valued_->ready_in_place(ended)) {
          if (auto content = lone_content(*chunk)) return content;
          if (auto frame = take_chunk(*chunk)) return frame;
          continue;
        }
        if (!ended) return std::nullopt;
        std::optional<std::optional<dispatch::ValuedChunkItem>> item = valued_->ready_valued();
        if (!item) return std::nullopt;
        if (auto content = lone_content(*item)) return content;
        if (auto frame = take_valued(*item)) return frame;
        continue;
      }
      std::optional<std::optional<client::ChunkItem>> item = stream_->ready_item();
      if (!item) return std::nullopt;
      if (auto frame = take_item(std::move(*item))) return frame;
    }
  }

  boost::asio::awaitable<wire::NativeEventItem> next_event() override {
    for (;;) {
      if (auto item = ready_event()) co_return std::move(*item);
      if (valued_ != nullptr) {
        auto reading = valued_->next_valued();
        std::optional<dispatch::ValuedChunkItem> item = co_await std::move(reading);
        if (auto frame = take_valued(item)) co_return std::move(*frame);
        continue;
      }
      auto reading = stream_->next();
      std::optional<client::ChunkItem> item = co_await std::move(reading);
      if (auto frame = take_item(std::move(item))) co_return std::move(*frame);
    }
  }

  // The text body: each event as its frame. An event that cannot be written is left out.
  std::optional<server::BodyFrame> ready_frame() override {
    for (;;) {
      std::optional<wire::NativeEventItem> item = ready_event();
      if (!item) return std::nullopt;
      if (auto frame = frame_of(std::move(*item))) return frame;
    }
  }

  boost::asio::awaitable<server::BodyFrame> next() override {
    for (;;) {
      auto reading = next_event();
      wire::NativeEventItem item = co_await std::move(reading);
      if (auto frame = frame_of(std::move(item))) co_return std::move(*frame);
    }
  }

 private:
  static std::optional<server::BodyFrame> frame_of(wire::NativeEventItem item) {
    if (auto* frame = std::get_if<server::BodyFrame>(&item)) return std::move(*frame);
    auto text = stream_event_frame(std::get<model::StreamEvent>(item));
    if (!text) return std::nullopt;
    return server::BodyFrame(std::move(text));
  }

  static wire::NativeEventItem text_item(std::optional<std::string> last) {
    return wire::NativeEventItem(server::BodyFrame(std::move(last)));
  }

  // Takes one item of the upstream stream: the frame it ends the body with, the response identity it opens
  // with, or nothing once its events are ready to go out.
  std::optional<wire::NativeEventItem> take_item(std::optional<client::ChunkItem> item) {
    if (!item) return finish_with(std::nullopt);
    if (!*item) return finish_with(failure_frame(item->error()));
    const std::string& chunk = **item;
    std::optional<nlohmann::json> value = values_ != nullptr ? values_->take_chunk_value() : std::nullopt;
    events_ = value ? dispatch::stream_events_from_chunk_value(std::move(*value))
                    : dispatch::stream_events_from_chunk(chunk);
    if (identity_wanted_ && !identity_sent_) {
      identity_sent_ = true;
      if (auto identity = wire::responses::response_identity_event(chunk)) {
        return text_item(event_frame(*identity));
      }
    }
    return std::nullopt;
  }

  // The content event of a plain text delta that gives one and has no identity due: made straight into the item,
  // as take_valued would have queued it alone and handed it out next.
  std::optional<wire::NativeEventItem> lone_content(std::optional<dispatch::ValuedChunkItem>& item) {
    if (!item || !*item) return std::nullopt;
    return lone_content(**item);
  }

  std::optional<wire::NativeEventItem> lone_content(dispatch::ValuedChunk& chunk) {
    if (identity_wanted_ && !identity_sent_) return std::nullopt;
    std::optional<dispatch::TextDeltaChunk>& delta = chunk.delta;
    if (!delta || !dispatch::text_delta_gives_content(*delta)) return std::nullopt;
    return std::optional<wire::NativeEventItem>(std::in_place, std::in_place_index<0>,
                                                std::in_place_type<model::ContentEvent>, std::move(delta->text));
  }

  // The same for a chunk taken with its value, whose text is written only when the identity needs it. The chunk
  // is taken from where it lies.
  std::optional<wire::NativeEventItem> take_valued(std::optional<dispatch::ValuedChunkItem>& item) {
    if (!item) return finish_with(std::nullopt);
    if (!*item) return finish_with(failure_frame(item->error()));
    return take_chunk(**item);
  }

  std::optional<wire::NativeEventItem> take_chunk(dispatch::ValuedChunk& chunk) {
    if (chunk.delta) {
      // A plain text delta: its events straight from its typed form, no value made; so is the identity when due.
      std::optional<server::SseEvent> identity;
      if (identity_wanted_ && !identity_sent_) {
        identity_sent_ = true;
        identity = wire::responses::delta_identity_event(*chunk.delta);
      }
      events_.clear();
      position_ = 0;
      dispatch::append_text_delta_events(std::move(*chunk.delta), events_);
      if (identity) return text_item(event_frame(*identity));
      return std::nullopt;
    }
    std::optional<server::SseEvent> identity;
    if (identity_wanted_ && !identity_sent_) {
      identity_sent_ = true;
      if (chunk.value) {
        identity = wire::responses::value_identity_event(*chunk.value);
      } else {
        const std::string text = dispatch::valued_chunk_text(chunk);
        identity = wire::responses::response_identity_event(text);
        chunk.text = text;
      }
    }
    events_ = chunk.value ? dispatch::stream_events_from_chunk_value(std::move(*chunk.value))
                          : dispatch::stream_events_from_chunk(chunk.text);
    if (identity) return text_item(event_frame(*identity));
    return std::nullopt;
  }

  // Releases the upstream stream and ends the body, after `last` when there is one.
  wire::NativeEventItem finish_with(std::optional<std::string> last) {
    finished_ = true;
    values_ = nullptr;
    valued_ = nullptr;
    stream_.reset();
    events_.clear();
    return text_item(std::move(last));
  }

  client::ChunkStreamPtr stream_;
  dispatch::ChunkValueSource* values_ = nullptr;  // stream_ when it hands over its chunks' values
  dispatch::ValuedChunkSource* valued_ = nullptr;  // stream_ when it can be read as valued chunks
  std::optional<gateway::GatewayError> opening_error_;
  bool identity_wanted_ = false;
  bool identity_sent_ = false;
  bool finished_ = false;
  std::vector<model::StreamEvent> events_;  // of the current chunk
  std::size_t position_ = 0;                // the next of them to hand out
};

}  // namespace

std::unique_ptr<server::BodySource> chat_stream_sse_events(UpstreamStream upstream, bool response_identity) {
  return std::make_unique<ChatStreamEvents>(std::move(upstream), response_identity);
}

server::Response event_stream_response(std::unique_ptr<server::BodySource> body) {
  server::Response response = server::Response::stream(200, std::move(body));
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  return response;
}

}  // namespace corvane::proxy::handlers
