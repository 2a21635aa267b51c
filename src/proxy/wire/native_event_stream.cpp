#include "proxy/wire/native_event_stream.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server/sse_event.hpp"

namespace corvane::proxy::wire {

namespace {

constexpr std::uint64_t kEventFieldBytes = 7;  // "event: "
constexpr std::uint64_t kDataFieldBytes = 6;   // "data: "

bool has_outcome(const streaming::SsePoll& polled) {
  return polled.status == streaming::SseStatus::Frame || polled.status == streaming::SseStatus::End ||
         polled.status == streaming::SseStatus::Error;
}

// A "content" event's read, its text taken: built field by field, so the text is moved once.
void content_read(std::optional<NativeRead>& out, std::string& text, std::uint64_t data_bytes) {
  NativeRead& read = out.emplace();
  read.polled.status = streaming::SseStatus::Frame;
  read.content.emplace(std::move(text));
  read.data_bytes = data_bytes;
}

}  // namespace

std::string_view native_read_failure(streaming::SseError error, std::string_view otherwise) {
  const bool event_too_large =
      error == streaming::SseError::FrameTooLarge || error == streaming::SseError::LineTooLong;
  return event_too_large ? kStreamEventTooLarge : otherwise;
}

void NativeEventReader::attach(std::unique_ptr<server::BodySource> inner) {
  inner_ = std::move(inner);
  events_ = dynamic_cast<NativeEventSource*>(inner_.get());
}

void NativeEventReader::close() {
  reader_.close();
  events_ = nullptr;
  inner_.reset();
  held_chunk_.clear();
}

void NativeEventReader::feed(server::BodyFrame frame) {
  if (!frame) {
    reader_.read_failed();
  } else if (!*frame) {
    reader_.end_of_body();
  } else {
    held_chunk_ = std::move(**frame);
    reader_.feed(held_chunk_);
  }
}

bool NativeEventReader::take_event(model::StreamEvent& event, std::optional<NativeRead>& out) {
  const std::string_view kind = model::stream_event_kind(event);
  if (auto* content = std::get_if<model::ContentEvent>(&event); content != nullptr && reader_.between_frames()) {
    // Text, the common event, goes on as it is: only the size of its data text counts, and that needs no writing.
    const std::uint64_t data_bytes = model::content_event_json_length(*content);
    if (auto error = reader_.charge_whole_frame({kEventFieldBytes + kind.size(), kDataFieldBytes + data_bytes})) {
      out.emplace(streaming::SsePoll{streaming::SseStatus::Error, {}, *error}, std::nullopt, 0, std::nullopt);
      return true;
    }
    content_read(out, content->text, data_bytes);
    return true;
  }
  scratch_.clear();
  // An event that cannot be written is left out, as the text stream leaves out its frame.
  if (!model::write_stream_event_json(event, scratch_)) return false;
  if (!reader_.between_frames()) {
    // Only text the stream gave in pieces leaves the reader inside a frame: the event follows it as text.
    held_chunk_.clear();
    server::append_sse_event(held_chunk_, server::SseEvent{std::string(kind), scratch_});
    reader_.feed(held_chunk_);
    return false;
  }
  if (auto error = reader_.charge_whole_frame({kEventFieldBytes + kind.size(), kDataFieldBytes + scratch_.size()})) {
    out.emplace(streaming::SsePoll{streaming::SseStatus::Error, {}, *error}, std::nullopt, 0, std::nullopt);
    return true;
  }
  if (auto* content = std::get_if<model::ContentEvent>(&event)) {
    content_read(out, content->text, scratch_.size());
    return true;
  }
  if (typed_events_ &&
      (std::holds_alternative<model::UsageEvent>(event) || std::holds_alternative<model::DoneEvent>(event))) {
    out.emplace(streaming::SsePoll{streaming::SseStatus::Frame, {}}, std::nullopt, scratch_.size(), std::move(event));
    return true;
  }
  out.emplace(streaming::SsePoll{streaming::SseStatus::Frame, scratch_}, std::nullopt, 0, std::nullopt);
  return true;
}

std::optional<NativeRead> NativeEventReader::at_hand() {
  // One result, built in place and returned as it is.
  std::optional<NativeRead> out;
  for (;;) {
    // A reader between frames with nothing fed would only answer that it needs input: events taken as values
    // leave it so, and it is not asked.
    if (!reader_.between_frames()) {
      streaming::SsePoll polled = reader_.poll();
      if (has_outcome(polled)) {
        out.emplace(std::move(polled), std::nullopt, 0, std::nullopt);
        return out;
      }
      if (polled.status == streaming::SseStatus::Yield) return out;
    }
    if (!inner_) {
      reader_.end_of_body();
      continue;
    }
    if (events_ != nullptr) {
      std::optional<NativeEventItem> item = events_->ready_event();
      if (!item) return out;
      if (auto* event = std::get_if<model::StreamEvent>(&*item)) {
        if (take_event(*event, out)) return out;
        continue;
      }
      feed(std::move(std::get<server::BodyFrame>(*item)));
      continue;
    }
    std::optional<server::BodyFrame> frame = inner_->ready_frame();
    if (!frame) return out;
    feed(std::move(*frame));
  }
}

boost::asio::awaitable<NativeRead> NativeEventReader::next() {
  for (;;) {
    streaming::SsePoll polled = reader_.poll();
    if (has_outcome(polled)) co_return NativeRead{std::move(polled), std::nullopt, 0, std::nullopt};
    if (polled.status == streaming::SseStatus::Yield) {
      auto executor = co_await boost::asio::this_coro::executor;
      auto later = boost::asio::post(executor, boost::asio::use_awaitable);
      co_await std::move(later);
      continue;
    }
    if (!inner_) {
      reader_.end_of_body();
      continue;
    }
    if (events_ != nullptr) {
      std::optional<NativeEventItem> item = events_->ready_event();
      if (!item) {
        auto reading = events_->next_event();
        NativeEventItem waited = co_await std::move(reading);
        item.emplace(std::move(waited));
      }
      if (auto* event = std::get_if<model::StreamEvent>(&*item)) {
        std::optional<NativeRead> read;
        if (take_event(*event, read)) co_return std::move(*read);
        continue;
      }
      feed(std::move(std::get<server::BodyFrame>(*item)));
      continue;
    }
    auto reading = inner_->next();
    server::BodyFrame frame = co_await std::move(reading);
    feed(std::move(frame));
  }
}

}  // namespace corvane::proxy::wire
