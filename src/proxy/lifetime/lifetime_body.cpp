#include "proxy/lifetime/lifetime_body.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/error/error_response.hpp"
#include "runtime/select.hpp"

namespace corvane::proxy {
namespace {

using runtime::Unit;
using server::BodyError;
using server::BodyFrame;

class InstantDeadline final : public BodyDeadline {
 public:
  explicit InstantDeadline(LifetimeClock::time_point instant) : instant_(instant) {}
  bool passed() const override { return LifetimeClock::now() >= instant_; }
  boost::asio::awaitable<void> reached() override { co_await runtime::sleep_until(instant_); }

 private:
  LifetimeClock::time_point instant_;
};

// A whole answer guarded without a task: each poll first looks at the deadline, then hands out the next piece of
// at most kLifetimePieceBytes (the first one moved when it is the whole text), then the end. The permit is given
// back before the end or the failure is reported, or with the body when it is dropped.
class WholeLifetimeBody final : public server::BodySource {
 public:
  // `deadline` when given, else `instant`, tells when the time is up.
  WholeLifetimeBody(std::string text, LifetimeClock::time_point instant, std::shared_ptr<BodyDeadline> deadline,
                    runtime::SemaphorePermit permit, std::optional<std::string> expiry_event)
      : text_(std::move(text)),
        size_(text_.size()),
        instant_(instant),
        deadline_(std::move(deadline)),
        permit_(std::move(permit)),
        expiry_event_(std::move(expiry_event)) {}

  boost::asio::awaitable<BodyFrame> next() override { co_return step(); }
  std::optional<BodyFrame> ready_frame() override { return step(); }

 private:
  BodyFrame step() {
    if (finished_) return BodyFrame(std::nullopt);
    if (deadline_ ? deadline_->passed() : LifetimeClock::now() >= instant_) {
      finished_ = true;
      permit_.release();
      if (expiry_event_ && (offset_ == 0 || boundary_.at_boundary())) return BodyFrame(std::move(*expiry_event_));
      return BodyFrame(std::unexpect, BodyError{std::string(kLifetimeExceededMessage)});
    }
    if (offset_ >= size_) {
      finished_ = true;
      permit_.release();
      return BodyFrame(std::nullopt);
    }
    const std::size_t n = std::min(kLifetimePieceBytes, size_ - offset_);
    std::string piece = n == size_ ? std::move(text_) : text_.substr(offset_, n);
    offset_ += n;
    boundary_.track(piece);
    return BodyFrame(std::move(piece));
  }

  std::string text_;
  const std::size_t size_;
  std::size_t offset_ = 0;  // also tells whether any data went out
  LifetimeClock::time_point instant_;
  std::shared_ptr<BodyDeadline> deadline_;
  runtime::SemaphorePermit permit_;
  std::optional<std::string> expiry_event_;
  EventBoundary boundary_;
  bool finished_ = false;
};

struct Expired {};
struct Gone {};
template <class T>
using Waited = std::variant<Expired, Gone, runtime::ResultOf<T>>;

// Every wait of the relay: the deadline first, then the receiver's departure, then the step's own progress. The
// checks before the race make a deadline that has passed win even over progress that is ready at once.
template <class T>
boost::asio::awaitable<Waited<T>> three_way(BodyDeadline& deadline, runtime::ChannelSender<RelayItem>& sender,
                                            boost::asio::awaitable<T> op) {
  if (deadline.passed()) co_return Expired{};
  if (sender.receiver_closed()) co_return Gone{};
  auto reached = deadline.reached();
  auto closed = sender.wait_receiver_closed();
  auto rest_of = runtime::first_of(std::move(closed), std::move(op));
  auto raced = co_await runtime::first_of(std::move(reached), std::move(rest_of));
  if (raced.index() == 0) co_return Expired{};
  auto& rest = std::get<1>(raced);
  if (rest.index() == 0) co_return Gone{};
  co_return Waited<T>(std::in_place_index<2>, std::move(std::get<1>(rest)));
}

boost::asio::awaitable<void> relay_loop(BodyDeadline& deadline, server::BodySource& inner,
                                        runtime::ChannelSender<RelayItem>& sender, RelayOutcome& outcome) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::string data;
    for (;;) {
      auto next = inner.next();
      auto waited = co_await three_way(deadline, sender, std::move(next));
      if (std::holds_alternative<Expired>(waited)) {
        outcome.record({RelayOutcome::Kind::Expired, {}});
        co_return;
      }
      if (std::holds_alternative<Gone>(waited)) co_return;
      BodyFrame& frame = std::get<2>(waited);
      if (!frame) {
        outcome.record({RelayOutcome::Kind::Failed, std::move(frame.error().message)});
        co_return;
      }
      if (!*frame) co_return;  // the inner body ended
      if ((*frame)->empty()) continue;
      data = std::move(**frame);
      break;
    }

    const std::size_t total = data.size();
    for (std::size_t offset = 0; offset < total;) {
      const std::size_t n = std::min(kLifetimePieceBytes, total - offset);
      std::string piece = n == total ? std::move(data) : data.substr(offset, n);
      offset += n;

      // Named steps: GCC 12 mishandles braced temporaries inside co_await expressions.
      auto ack = runtime::make_channel<Unit>(ex, 1);
      RelayItem item{std::move(piece), std::move(ack.sender)};
      auto send = sender.send(std::move(item));
      auto sent = co_await three_way(deadline, sender, std::move(send));
      if (std::holds_alternative<Expired>(sent)) {
        outcome.record({RelayOutcome::Kind::Expired, {}});
        co_return;
      }
      if (std::holds_alternative<Gone>(sent) || !std::get<2>(sent)) co_return;

      auto receive_ack = ack.receiver.receive();
      auto acked = co_await three_way(deadline, sender, std::move(receive_ack));
      if (std::holds_alternative<Expired>(acked)) {
        outcome.record({RelayOutcome::Kind::Expired, {}});
        co_return;
      }
      // Dropped without firing: the body let the item go.
      if (std::holds_alternative<Gone>(acked) || !std::get<2>(acked)) co_return;
    }
  }
}

boost::asio::awaitable<void> lifetime_relay(std::shared_ptr<BodyDeadline> deadline,
                                            std::unique_ptr<server::BodySource> inner,
                                            runtime::ChannelSender<RelayItem> sender,
                                            std::shared_ptr<RelayOutcome> outcome, runtime::SemaphorePermit permit) {
  try {
    co_await relay_loop(*deadline, *inner, sender, *outcome);
  } catch (const std::exception& e) {
    outcome->record({RelayOutcome::Kind::Failed, e.what()});
  } catch (...) {
    outcome->record({RelayOutcome::Kind::Failed, "response body failed"});
  }
  // The outcome is stored before the channel closes, so the body sees it when it notices the end.
  inner.reset();
  permit.release();
  outcome.reset();
  sender.close();
}

}  // namespace

std::shared_ptr<BodyDeadline> deadline_at(LifetimeClock::time_point instant) {
  return std::make_shared<InstantDeadline>(instant);
}

void RelayOutcome::record(Value v) {
  std::lock_guard lock(mu_);
  if (value_.kind == Kind::None) value_ = std::move(v);
}

RelayOutcome::Value RelayOutcome::take() {
  std::lock_guard lock(mu_);
  return std::exchange(value_, Value{});
}

void EventBoundary::track(std::string_view bytes) noexcept {
  // Only the trailing run of line terminators matters: any other byte resets every flag.
  const auto last = bytes.find_last_not_of("\r\n");
  if (last != std::string_view::npos) {
    at_boundary_ = false;
    line_ended_ = false;
    after_cr_ = false;
    bytes.remove_prefix(last + 1);
  }
  for (const char c : bytes) {
    if (after_cr_ && c == '\n') {
      after_cr_ = false;  // CR LF is one terminator
      continue;
    }
    at_boundary_ = line_ended_;
    line_ended_ = true;
    after_cr_ = c == '\r';
  }
}

boost::asio::awaitable<BodyFrame> LifetimeBody::next() {
  if (finished_) co_return BodyFrame(std::nullopt);
  auto item = co_await receiver_.receive();
  if (item) {
    if (!item->piece.empty()) {
      boundary_.track(item->piece);
      saw_data_ = true;
    }
    Unit fired{};
    item->ack.try_send(fired);
    co_return BodyFrame(std::move(item->piece));
  }
  finished_ = true;
  RelayOutcome::Value outcome = outcome_->take();
  switch (outcome.kind) {
    case RelayOutcome::Kind::None:
      co_return BodyFrame(std::nullopt);
    case RelayOutcome::Kind::Expired:
      if (expiry_event_ && (!saw_data_ || boundary_.at_boundary())) {
        std::string event = std::move(*expiry_event_);
        expiry_event_.reset();
        co_return BodyFrame(std::move(event));
      }
      co_return BodyFrame(std::unexpect, BodyError{std::string(kLifetimeExceededMessage)});
    case RelayOutcome::Kind::Failed:
      co_return BodyFrame(std::unexpect, BodyError{std::move(outcome.text)});
  }
  co_return BodyFrame(std::nullopt);
}

bool is_event_stream(const server::Headers& headers) {
  constexpr std::string_view kEventStream = "text/event-stream";
  const auto value = headers.get("content-type");
  if (!value) return false;
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return visible && value->starts_with(kEventStream);
}

namespace {

// `deadline` may be null for a whole answer, which then uses `instant`.
server::Response guard(boost::asio::any_io_executor ex, server::Response answer, std::string_view path,
                       LifetimeClock::time_point instant, std::shared_ptr<BodyDeadline> deadline,
                       runtime::SemaphorePermit permit) {
  std::optional<std::string> expiry_event;
  if (is_event_stream(answer.headers)) expiry_event = lifetime_expiry_event(path);

  auto* source = std::get_if<std::unique_ptr<server::BodySource>>(&answer.body);
  if (!source || !*source) {
    std::string text = source ? std::string() : std::move(std::get<std::string>(answer.body));
    answer.body = std::make_unique<WholeLifetimeBody>(std::move(text), instant, std::move(deadline),
                                                      std::move(permit), std::move(expiry_event));
    return answer;
  }

  if (!deadline) deadline = deadline_at(instant);
  std::unique_ptr<server::BodySource> inner = std::move(*source);
  auto channel = runtime::make_channel<RelayItem>(ex, 1);
  auto outcome = std::make_shared<RelayOutcome>();
  boost::asio::co_spawn(
      ex, lifetime_relay(std::move(deadline), std::move(inner), std::move(channel.sender), outcome, std::move(permit)),
      boost::asio::detached);
  answer.body = std::make_unique<LifetimeBody>(std::move(channel.receiver), std::move(outcome),
                                               std::move(expiry_event));
  return answer;
}

}  // namespace

server::Response guard_response_body_until(boost::asio::any_io_executor ex, server::Response answer,
                                           std::string_view path, std::shared_ptr<BodyDeadline> deadline,
                                           runtime::SemaphorePermit permit) {
  return guard(std::move(ex), std::move(answer), path, {}, std::move(deadline), std::move(permit));
}

server::Response guard_response_body(boost::asio::any_io_executor ex, server::Response answer, std::string_view path,
                                     const LogicalRequestLifetime& lifetime, runtime::SemaphorePermit permit) {
  return guard(std::move(ex), std::move(answer), path, lifetime.deadline(), nullptr, std::move(permit));
}

}  // namespace corvane::proxy
