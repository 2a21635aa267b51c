#pragma once
// The guard that keeps a request's lifetime in force while its answer body is sent. The guarded body pulls the
// inner body only when the connection asks for a frame, and hands it over in pieces of at most 16384 bytes, so
// upstream reading follows the client's pace. Frames the inner body has at hand pass straight through; only a
// pull that has to wait is raced against the deadline. At the deadline an SSE answer that stands at an event
// boundary ends with one expiry event in the client's dialect; any other answer fails, and the server aborts it.
// The body holds the admission permit until it is done, failed, expired or dropped.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy/lifetime/lifetime.hpp"
#include "proxy/server/service.hpp"
#include "proxy/server/sse_keepalive.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/channel.hpp"
#include "runtime/pull_task.hpp"
#include "runtime/runtime.hpp"

namespace corvane::proxy {

inline constexpr std::size_t kLifetimePieceBytes = 16384;

// When a guarded body's time is up: the lifetime's deadline instant, or (in tests) a moment chosen by hand.
class BodyDeadline {
 public:
  virtual ~BodyDeadline() = default;
  virtual bool passed() const = 0;
  // Completes once the deadline has passed; cancellable (it may then complete without the deadline passed, which
  // passed() tells).
  virtual boost::asio::awaitable<void> reached() = 0;
  // The instant it passes, when that is fixed in advance.
  virtual std::optional<LifetimeClock::time_point> instant() const { return std::nullopt; }
};

std::shared_ptr<BodyDeadline> deadline_at(LifetimeClock::time_point instant);

// Whether the bytes delivered so far end at an SSE event boundary (a line followed by an empty line); lines are
// followed across pieces.
class EventBoundary {
 public:
  void track(std::string_view bytes) noexcept;
  bool at_boundary() const noexcept { return at_boundary_; }

 private:
  bool line_ended_ = true;
  bool after_cr_ = false;
  bool at_boundary_ = true;
};

class LifetimeBody final : public server::BodySource {
 public:
  // `expiry_path`: the path of an event stream, whose expiry event is made only when it is due.
  LifetimeBody(std::unique_ptr<server::BodySource> inner, std::shared_ptr<BodyDeadline> deadline,
               runtime::SemaphorePermit permit, std::optional<std::string> expiry_path)
      : inner_(std::move(inner)),
        deadline_(std::move(deadline)),
        permit_(std::move(permit)),
        expiry_path_(std::move(expiry_path)) {
    bounded_ = dynamic_cast<server::BoundedWaitBody*>(inner_.get());
  }

  boost::asio::awaitable<server::BodyFrame> next() override;
  std::optional<server::BodyFrame> ready_frame() override;

 private:
  // What a frame of the inner body makes of this body's next one; nothing for an empty frame (pull again).
  std::optional<server::BodyFrame> take(server::BodyFrame frame);
  // True when a frame of the inner body goes on unchanged: the end or a failure (the body is then finished), or
  // bytes that make one piece (then tracked as delivered). Else take() it: empty or to be cut.
  bool passes_whole(const server::BodyFrame& frame);
  // What ready_frame() gives once nothing is held: the read task's frame, else the inner body's at hand.
  std::optional<server::BodyFrame> ready_inner();
  // The next piece of what the last inner frame left.
  server::BodyFrame piece();
  server::BodyFrame expire();
  // Ends the body: the inner body and the permit go now (the inner body with the end of a pull in progress).
  void finish();
  static boost::asio::awaitable<server::BodyFrame> read_inner(std::shared_ptr<server::BodySource> inner);
  // A pull that has to wait, when the inner body can end its own wait at the deadline's instant.
  boost::asio::awaitable<server::BodyFrame> next_bounded(LifetimeClock::time_point until);

  std::shared_ptr<server::BodySource> inner_;
  server::BoundedWaitBody* bounded_ = nullptr;  // inner_, when it can end its wait at an instant
  std::shared_ptr<BodyDeadline> deadline_;
  runtime::SemaphorePermit permit_;
  std::optional<std::string> expiry_path_;
  std::string held_;  // the inner frame being handed over in pieces
  std::size_t held_offset_ = 0;
  EventBoundary boundary_;
  bool saw_data_ = false;
  bool finished_ = false;
  runtime::PullTask<server::BodyFrame> read_;  // the pull that had to wait, and the deadline's watch
  bool reading_ = false;
  bool watching_ = false;
};

// True when the first Content-Type is visible ASCII or tab and starts with "text/event-stream" (case-sensitive).
bool is_event_stream(const server::Headers& headers);

// The answer with the same status, headers and extensions and a guarded body in place of its body, which uses the
// lifetime's deadline as it is now and owns `permit` until it ends. A streamed body gets a LifetimeBody over it
// (`ex` is not needed for it any more). A whole answer, already in memory, is guarded in the connection's own polls instead: the
// same pieces, the same deadline check before every piece and before the end, the same expiry event or failure,
// and the permit given back before the end is reported (or when the body is dropped).
server::Response guard_response_body(boost::asio::any_io_executor ex, server::Response answer, std::string_view path,
                                     const LogicalRequestLifetime& lifetime, runtime::SemaphorePermit permit);

// The same on `answer` itself, for a caller that hands the answer on as it is.
void guard_response_body_in_place(server::Response& answer, std::string_view path,
                                  const LogicalRequestLifetime& lifetime, runtime::SemaphorePermit permit);

// The same with the deadline given.
server::Response guard_response_body_until(boost::asio::any_io_executor ex, server::Response answer,
                                           std::string_view path, std::shared_ptr<BodyDeadline> deadline,
                                           runtime::SemaphorePermit permit);

}  // namespace corvane::proxy
