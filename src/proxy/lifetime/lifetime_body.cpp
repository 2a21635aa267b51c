#include "proxy/lifetime/lifetime_body.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "proxy/error/error_response.hpp"
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/select.hpp"

namespace corvane::proxy {
namespace {

using server::BodyError;
using server::BodyFrame;

class InstantDeadline final : public BodyDeadline {
 public:
  explicit InstantDeadline(LifetimeClock::time_point instant) : instant_(instant) {}
  bool passed() const override { return LifetimeClock::now() >= instant_; }
  std::optional<LifetimeClock::time_point> instant() const override { return instant_; }
  // Ends without an exception when cancelled, as the losing side of a race mostly is.
  boost::asio::awaitable<void> reached() override { co_await runtime::sleep_until_fired(instant_); }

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
                    runtime::SemaphorePermit permit, std::optional<std::string> expiry_path)
      : text_(std::move(text)),
        size_(text_.size()),
        instant_(instant),
        deadline_(std::move(deadline)),
        permit_(std::move(permit)),
        expiry_path_(std::move(expiry_path)) {}

  boost::asio::awaitable<BodyFrame> next() override { co_return step(); }
  std::optional<BodyFrame> ready_frame() override { return step(); }

 private:
  BodyFrame step() {
    if (finished_) return BodyFrame(std::nullopt);
    if (deadline_ ? deadline_->passed() : LifetimeClock::now() >= instant_) {
      finished_ = true;
      permit_.release();
      if (expiry_path_ && (offset_ == 0 || boundary_.at_boundary())) {
        return BodyFrame(lifetime_expiry_event(*expiry_path_));
      }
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
    if (expiry_path_) boundary_.track(piece);  // only an event stream's expiry looks at it
    return BodyFrame(std::move(piece));
  }

  std::string text_;
  const std::size_t size_;
  std::size_t offset_ = 0;  // also tells whether any data went out
  LifetimeClock::time_point instant_;
  std::shared_ptr<BodyDeadline> deadline_;
  runtime::SemaphorePermit permit_;
  std::optional<std::string> expiry_path_;  // an event stream's path: its expiry event is made only when due
  EventBoundary boundary_;
  bool finished_ = false;
};

// The watch runs as a task of its own and ends only when its cancellation lands, which can be after the body is
// gone: it holds the deadline it waits on.
boost::asio::awaitable<void> watch_deadline(std::shared_ptr<BodyDeadline> deadline) {
  auto reached = deadline->reached();
  co_await std::move(reached);
}

}  // namespace

std::shared_ptr<BodyDeadline> deadline_at(LifetimeClock::time_point instant) {
  return std::make_shared<InstantDeadline>(instant);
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

void LifetimeBody::finish() {
  finished_ = true;
  read_.cancel();  // a pull in progress ends and drops what it holds
  bounded_ = nullptr;
  inner_.reset();
  held_.clear();
  held_offset_ = 0;
  permit_.release();
}

BodyFrame LifetimeBody::expire() {
  finish();
  if (expiry_path_ && (!saw_data_ || boundary_.at_boundary())) {
    std::string event = lifetime_expiry_event(*expiry_path_);
    expiry_path_.reset();
    return BodyFrame(std::move(event));
  }
  return BodyFrame(std::unexpect, BodyError{std::string(kLifetimeExceededMessage)});
}

BodyFrame LifetimeBody::piece() {
  const std::size_t n = std::min(kLifetimePieceBytes, held_.size() - held_offset_);
  std::string out = n == held_.size() ? std::move(held_) : held_.substr(held_offset_, n);
  held_offset_ += n;
  if (held_offset_ >= held_.size()) {
    held_.clear();
    held_offset_ = 0;
  }
  boundary_.track(out);
  saw_data_ = true;
  return BodyFrame(std::move(out));
}

std::optional<BodyFrame> LifetimeBody::take(BodyFrame frame) {
  if (!frame || !*frame) {
    // The end or a failure of the inner body is this body's too.
    finish();
    return frame;
  }
  if ((*frame)->empty()) return std::nullopt;
  held_ = std::move(**frame);
  held_offset_ = 0;
  return piece();
}

bool LifetimeBody::passes_whole(const BodyFrame& frame) {
  if (!frame || !*frame) {
    finish();
    return true;
  }
  const std::string& bytes = **frame;
  if (bytes.empty() || bytes.size() > kLifetimePieceBytes) return false;
  boundary_.track(bytes);
  saw_data_ = true;
  return true;
}

std::optional<BodyFrame> LifetimeBody::ready_frame() {
  if (finished_) return BodyFrame(std::nullopt);
  if (deadline_->passed()) return expire();
  if (!held_.empty()) return piece();
  return ready_inner();
}

std::optional<BodyFrame> LifetimeBody::ready_inner() {
  // A pull task owns the inner body until its frame is taken. One return value throughout, so the frame is built
  // where the caller wants it.
  std::optional<BodyFrame> ready = reading_ ? read_.take() : inner_->ready_frame();
  for (;;) {
    if (!ready) return ready;
    reading_ = false;
    // The common frame is one piece: it goes on as it came, not through held_.
    if (passes_whole(*ready)) return ready;
    ready = take(std::move(*ready));
    if (ready) return ready;
    ready = inner_->ready_frame();  // an empty frame: the next one
  }
}

boost::asio::awaitable<BodyFrame> LifetimeBody::next() {
  if (auto ready = ready_frame()) co_return std::move(*ready);
  if (bounded_ != nullptr && !reading_) {
    if (const std::optional<LifetimeClock::time_point> until = deadline_->instant()) {
      auto pulling = next_bounded(*until);
      co_return co_await std::move(pulling);
    }
  }
  // Only a pull that has to wait is raced against the deadline; one that is ready wins at once. The pull runs as a
  // task of its own and the deadline is watched once for the whole body.
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (!reading_) {
      reading_ = true;
      read_.start(executor, read_inner(inner_));
    }
    if (!watching_) {
      watching_ = true;
      read_.watch(executor, watch_deadline(deadline_));
    }
    const bool woke = co_await read_.wait();
    if (deadline_->passed()) co_return expire();
    if (!woke) {
      // The wait itself was cancelled: so is the pull.
      co_return *take(BodyFrame(std::unexpected(BodyError{"response body read cancelled"})));
    }
    std::optional<BodyFrame> read = read_.take();
    if (!read) continue;  // woken for the deadline, which has not passed
    reading_ = false;
    if (auto out = take(std::move(*read))) co_return std::move(*out);
    if (auto ready = ready_frame()) co_return std::move(*ready);
  }
}

boost::asio::awaitable<BodyFrame> LifetimeBody::next_bounded(LifetimeClock::time_point until) {
  // The inner body waits for its frame and for the deadline at once: no task of this body's own, and no hop
  // through one when the frame comes.
  for (;;) {
    std::optional<BodyFrame> read;
    try {
      auto pulling = bounded_->next_until(until);
      read = co_await std::move(pulling);
    } catch (const boost::system::system_error& e) {
      const bool cancelled = e.code() == boost::asio::error::operation_aborted;
      read = BodyFrame(std::unexpect, BodyError{cancelled ? "response body read cancelled" : e.what()});
    } catch (const std::exception& e) {
      read = BodyFrame(std::unexpect, BodyError{e.what()});
    }
    if (!read || deadline_->passed()) co_return expire();
    if (auto out = take(std::move(*read))) co_return std::move(*out);
    if (auto ready = ready_frame()) co_return std::move(*ready);
  }
}

boost::asio::awaitable<BodyFrame> LifetimeBody::read_inner(std::shared_ptr<server::BodySource> inner) {
  try {
    auto reading = inner->next();
    co_return co_await std::move(reading);
  } catch (const std::exception& e) {
    co_return std::unexpected(BodyError{e.what()});
  }
}

bool is_event_stream(const server::Headers& headers) {
  constexpr std::string_view kEventStream = "text/event-stream";
  const auto value = headers.get("content-type");
  // The prefix first: most answers are not event streams, and their values need no scan.
  if (!value || !value->starts_with(kEventStream)) return false;
  return std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

namespace {

// `deadline` may be null for a whole answer, which then uses `instant`.
void guard(server::Response& answer, std::string_view path, LifetimeClock::time_point instant,
           std::shared_ptr<BodyDeadline> deadline, runtime::SemaphorePermit permit) {
  std::optional<std::string> expiry_path;
  if (is_event_stream(answer.headers)) expiry_path.emplace(path);

  auto* source = std::get_if<std::unique_ptr<server::BodySource>>(&answer.body);
  if (!source || !*source) {
    std::string text = source ? std::string() : std::move(std::get<std::string>(answer.body));
    answer.body = std::make_unique<WholeLifetimeBody>(std::move(text), instant, std::move(deadline),
                                                      std::move(permit), std::move(expiry_path));
    return;
  }

  if (!deadline) deadline = deadline_at(instant);
  std::unique_ptr<server::BodySource> inner = std::move(*source);
  answer.body = std::make_unique<LifetimeBody>(std::move(inner), std::move(deadline), std::move(permit),
                                               std::move(expiry_path));
}

}  // namespace

server::Response guard_response_body_until(boost::asio::any_io_executor, server::Response answer,
                                           std::string_view path, std::shared_ptr<BodyDeadline> deadline,
                                           runtime::SemaphorePermit permit) {
  guard(answer, path, {}, std::move(deadline), std::move(permit));
  return answer;
}

server::Response guard_response_body(boost::asio::any_io_executor, server::Response answer, std::string_view path,
                                     const LogicalRequestLifetime& lifetime, runtime::SemaphorePermit permit) {
  guard(answer, path, lifetime.deadline(), nullptr, std::move(permit));
  return answer;
}

void guard_response_body_in_place(server::Response& answer, std::string_view path,
                                  const LogicalRequestLifetime& lifetime, runtime::SemaphorePermit permit) {
  guard(answer, path, lifetime.deadline(), nullptr, std::move(permit));
}

}  // namespace corvane::proxy
