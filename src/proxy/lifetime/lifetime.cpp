#include "proxy/lifetime/lifetime.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/write.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/error/normalize.hpp"
#include "proxy/lifetime/env_duration.hpp"
#include "proxy/wire/native_wire.hpp"
#include "runtime/select.hpp"
#include "runtime/serial.hpp"

namespace corvane::proxy {
namespace {

using TimePoint = LogicalRequestLifetime::TimePoint;

TimePoint after(TimePoint now, std::chrono::nanoseconds timeout, std::chrono::nanoseconds fallback) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > TimePoint::max() - now) return now + fallback;
  return now + timeout;
}

// A race running against a lifetime, told of each switch of its deadline. Cheaper than a wait on the watch, which
// every request would arm and cancel although hardly any deadline ever switches.
class SwitchListener {
 public:
  // Called under the lifetime's switch_mu, from any thread: must only hand the news on.
  virtual void deadline_switched() = 0;
  SwitchListener* next_listener = nullptr;

 protected:
  ~SwitchListener() = default;
};

// Told by a ShardDeadlines when the time it waits for has come.
class DeadlineWaiter {
 public:
  virtual void deadline_reached() = 0;

 protected:
  ~DeadlineWaiter() = default;
};

// The deadlines of the races that run on one shard thread, behind one timer: a request then costs an entry in an
// ordered map instead of a timer of its own, whose wait and cancellation each take a turn of the scheduler. The
// timer is moved only for a deadline earlier than its pending wait, which deadlines set at arrival hardly ever are;
// a wait that finds nothing due waits again for the earliest left. Used only on its shard's thread.
class ShardDeadlines final : public std::enable_shared_from_this<ShardDeadlines> {
 public:
  using Entries = std::multimap<TimePoint, DeadlineWaiter*>;

  explicit ShardDeadlines(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // The queue of the shard this thread serves when `ex` runs on it, else nothing.
  static std::shared_ptr<ShardDeadlines> for_executor(const boost::asio::any_io_executor& ex) {
    const runtime::ShardSlot slot = runtime::this_thread_shard();
    if (slot.context == nullptr || &ex.context() != slot.context) return nullptr;
    thread_local std::shared_ptr<ShardDeadlines> queue;
    if (!queue) queue = std::make_shared<ShardDeadlines>(ex);
    return queue;
  }

  Entries::iterator add(TimePoint at, DeadlineWaiter* waiter) {
    auto at_entry = entries_.emplace(at, waiter);
    if (!armed_ || at < *armed_) arm(at);
    return at_entry;
  }
  void remove(Entries::iterator entry) { entries_.erase(entry); }

 private:
  void arm(TimePoint at) {
    armed_ = at;
    timer_.expires_at(at);  // a wait still pending completes with operation_aborted and is ignored
    timer_.async_wait([weak = weak_from_this(), round = ++round_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || round != self->round_) return;
      self->fire();
    });
  }

  void fire() {
    armed_.reset();
    // A waiter told may add or remove entries (its own included), so the earliest is looked up afresh each time.
    while (!entries_.empty() && entries_.begin()->first <= LifetimeClock::now()) {
      DeadlineWaiter* waiter = entries_.begin()->second;
      entries_.erase(entries_.begin());
      waiter->deadline_reached();
    }
    if (!entries_.empty() && (!armed_ || entries_.begin()->first < *armed_)) arm(entries_.begin()->first);
  }

  boost::asio::steady_timer timer_;
  std::optional<TimePoint> armed_;  // the pending wait's expiry
  std::uint64_t round_ = 0;         // tells a stale completion from the pending wait
  Entries entries_;
};

}  // namespace

struct LogicalRequestLifetime::State {
  State(boost::asio::any_io_executor executor, TimePoint first, TimePoint stream)
      : ex(std::move(executor)), in_force(first.time_since_epoch().count()), stream_deadline(stream) {}

  // Read without a lock: every request reads it several times, and hardly any ever switches it.
  TimePoint deadline() const { return TimePoint(TimePoint::duration(in_force.load(std::memory_order_acquire))); }

  // Under switch_mu.
  void set_deadline(TimePoint at) {
    in_force.store(at.time_since_epoch().count(), std::memory_order_release);
    if (watch) watch->set(at);
  }

  runtime::Watch<TimePoint>::Subscriber subscribe() {
    std::lock_guard lock(switch_mu);
    // Made for the first subscriber only: most requests are never waited on this way.
    if (!watch) watch.emplace(ex, deadline());
    return watch->subscribe();
  }

  void listen(SwitchListener* listener) {
    std::lock_guard lock(switch_mu);
    listener->next_listener = listeners;
    listeners = listener;
  }
  void unlisten(SwitchListener* listener) {
    std::lock_guard lock(switch_mu);
    for (SwitchListener** at = &listeners; *at != nullptr; at = &(*at)->next_listener) {
      if (*at == listener) {
        *at = listener->next_listener;
        return;
      }
    }
  }

  const boost::asio::any_io_executor ex;  // the watch's
  std::atomic<TimePoint::rep> in_force;    // the deadline in force
  const TimePoint stream_deadline;
  // Makes "not expired yet, so switch" one step against concurrent checks; readers need only the deadline.
  std::mutex switch_mu;
  std::optional<runtime::Watch<TimePoint>> watch;  // under switch_mu
  SwitchListener* listeners = nullptr;             // under switch_mu
};

LifetimeTimeouts lifetime_timeouts_from_env() {
  return LifetimeTimeouts{env_duration_ms(kUnaryTimeoutVar, kDefaultUnaryTimeoutSecs),
                          env_duration_ms(kStreamTimeoutVar, kDefaultStreamTimeoutSecs)};
}

LogicalRequestLifetime::TimePoint LogicalRequestLifetime::deadline() const { return state_->deadline(); }

LogicalRequestLifetime::TimePoint LogicalRequestLifetime::stream_deadline() const { return state_->stream_deadline; }

LogicalRequestLifetime::Subscriber LogicalRequestLifetime::subscribe() const { return state_->subscribe(); }

LogicalRequestLifetime new_request_lifetime(boost::asio::any_io_executor ex, std::string_view path,
                                            std::chrono::nanoseconds unary_timeout,
                                            std::chrono::nanoseconds stream_timeout) {
  const TimePoint now = LifetimeClock::now();
  const TimePoint unary = after(now, unary_timeout, std::chrono::seconds(kDefaultUnaryTimeoutSecs));
  const TimePoint stream = after(now, stream_timeout, std::chrono::seconds(kDefaultStreamTimeoutSecs));
  const TimePoint first = path == "/v1/chat/stream" ? stream : unary;
  return LogicalRequestLifetime(std::make_shared<LogicalRequestLifetime::State>(std::move(ex), first, stream));
}

bool lifetime_has_expired(const LogicalRequestLifetime& lifetime) {
  return LifetimeClock::now() >= lifetime.deadline();
}

bool lifetime_expired(const LogicalRequestLifetime& lifetime, bool use_stream_deadline) {
  auto& state = *lifetime.state_;
  std::lock_guard lock(state.switch_mu);
  const TimePoint current = state.deadline();
  const TimePoint target = use_stream_deadline ? state.stream_deadline : current;
  const TimePoint now = LifetimeClock::now();
  if (now >= current) return true;  // an expired lifetime is never extended
  if (target != current) {
    state.set_deadline(target);
    for (SwitchListener* l = state.listeners; l != nullptr; l = l->next_listener) l->deadline_switched();
  }
  return now >= target;
}

boost::asio::awaitable<void> lifetime_wait_expired(LogicalRequestLifetime lifetime) {
  auto subscriber = lifetime.subscribe();
  for (;;) {
    const TimePoint deadline = subscriber.get_and_mark_seen();
    if (LifetimeClock::now() >= deadline) co_return;
    auto sleeping = runtime::sleep_until(deadline);
    auto changed = subscriber.changed();
    auto woke = co_await runtime::first_of(std::move(sleeping), std::move(changed));
    // The watch lives as long as `lifetime`, so it never closes under us; a closed one could only sleep on.
    if (woke.index() == 1 && !std::get<1>(woke)) {
      co_await runtime::sleep_until(deadline);
      co_return;
    }
  }
}

namespace {

// One race of inner work against a lifetime, as plain completion handlers on one strand: a timer at the deadline in
// force, re-armed at each switch of the deadline (the lifetime tells the race, which listens while the work runs),
// and the work itself spawned with a cancellation signal of ours. A cancelled timer completes with an error code,
// so losing costs no exception.
template <class Handler>
class LifetimeRace final : public std::enable_shared_from_this<LifetimeRace<Handler>>, SwitchListener, DeadlineWaiter {
 public:
  using Result = std::optional<server::Response>;

  LifetimeRace(Handler handler, std::shared_ptr<LogicalRequestLifetime::State> lifetime)
      : home_(boost::asio::get_associated_executor(handler)),
        serial_(serial(home_)),
        lifetime_(std::move(lifetime)),
        handler_(std::move(handler)) {}

  // A race dropped unfinished (its executor shut down) leaves the list here.
  ~LifetimeRace() {
    if (listening_) lifetime_->unlisten(this);
    if (deadline_entry_) shard_deadlines_->remove(*deadline_entry_);
  }

  // From the shard's deadlines, on the strand.
  void deadline_reached() override {
    deadline_entry_.reset();
    woke();
  }

  // Any thread, under the lifetime's lock: the news goes to the strand (unless the race is being dropped).
  void deadline_switched() override {
    if (auto self = this->weak_from_this().lock()) {
      boost::asio::post(serial_, [self = std::move(self)] { self->woke(); });
    }
  }

  void start(boost::asio::awaitable<server::Response> work) {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type_t type) {
        if (auto self = weak.lock()) {
          boost::asio::dispatch(self->serial_, [self, type] { self->cancelled_by_caller(type); });
        }
      });
    }
    if (serial_ == home_) {
      // This runs in the caller, on its strand already; a race decided right here must not complete inside its
      // own initiation, so that completion is posted.
      starting_ = true;
      begin(std::move(work));
      starting_ = false;
      return;
    }
    boost::asio::dispatch(serial_, [self = this->shared_from_this(), work = std::move(work)]() mutable {
      self->begin(std::move(work));
    });
  }

 private:
  // The caller's own executor when it already runs one thing at a time (a connection's), else a strand of it:
  // the timer, the watch and the work's cancellation must not run concurrently with the work.
  static boost::asio::any_io_executor serial(const boost::asio::any_io_executor& ex) {
    return runtime::serial_executor(ex);
  }

  void begin(boost::asio::awaitable<server::Response> work) {
    if (LifetimeClock::now() >= lifetime_->deadline()) {
      expired_ = true;
      finish();  // the work never starts
      return;
    }
    work_running_ = true;
    // Started here on the strand, the work runs at once up to its first wait. Work that answered without waiting
    // needs no timer: its completion is already queued behind this step.
    auto noted = note_answer(this, std::move(work));
    boost::asio::co_spawn(serial_, std::move(noted),
                          boost::asio::bind_cancellation_slot(
                              work_cancel_.slot(), [self = this->shared_from_this()](std::exception_ptr e,
                                                                               server::Response&& answer) {
                                self->work_ended(e, std::move(answer));
                              }));
    if (answered_) return;
    // Listening first: a switch after it is told, one before it is read by woke().
    lifetime_->listen(this);
    listening_ = true;
    woke();
  }

  // `self` outlives the work: the work's completion handler holds it.
  static boost::asio::awaitable<server::Response> note_answer(LifetimeRace* self,
                                                              boost::asio::awaitable<server::Response> work) {
    server::Response answer = co_await std::move(work);
    self->answered_ = true;
    co_return answer;
  }

  // Reads the deadline in force; when it has not passed yet, the timer is armed for it.
  bool deadline_passed() {
    const TimePoint deadline = lifetime_->deadline();
    if (LifetimeClock::now() >= deadline) return true;
    if (!timer_) {
      if (!shard_deadlines_) shard_deadlines_ = ShardDeadlines::for_executor(serial_);
      if (shard_deadlines_) {
        if (deadline_entry_) shard_deadlines_->remove(*deadline_entry_);
        deadline_entry_ = shard_deadlines_->add(deadline, this);
        return false;
      }
    }
    if (!timer_) timer_.emplace(serial_);
    timer_->expires_at(deadline);  // a wait still pending completes with operation_aborted
    timer_->async_wait([self = this->shared_from_this(), arm = ++arms_](boost::system::error_code ec) {
      if (!ec && arm == self->arms_) self->woke();
    });
    return false;
  }

  void woke() {
    if (settled_ || expired_ || caller_cancelled_) return;
    if (!deadline_passed()) return;
    expired_ = true;
    work_cancel_.emit(boost::asio::cancellation_type::all);
  }

  void cancelled_by_caller(boost::asio::cancellation_type_t type) {
    if (settled_ || !work_running_) return;
    caller_cancelled_ = true;
    work_cancel_.emit(type);
  }

  void work_ended(std::exception_ptr e, server::Response&& answer) {
    work_running_ = false;
    // After the expiry won, whatever the cancelled work gave is dropped.
    if (!expired_) {
      error_ = e;
      if (!e) result_.emplace(std::move(answer));
    }
    finish();
  }

  void finish() {
    settled_ = true;
    if (timer_) timer_->cancel();
    if (deadline_entry_) shard_deadlines_->remove(*deadline_entry_);
    deadline_entry_.reset();
    if (listening_) lifetime_->unlisten(this);
    listening_ = false;
    Handler handler = std::move(*handler_);
    handler_.reset();
    if (serial_ == home_ && !starting_) {
      std::move(handler)(error_, std::move(result_));  // every step runs on `serial_`: the caller's executor
      return;
    }
    if (starting_) {
      boost::asio::post(home_, [handler = std::move(handler), error = error_, result = std::move(result_)]() mutable {
        std::move(handler)(error, std::move(result));
      });
      return;
    }
    boost::asio::dispatch(home_, [handler = std::move(handler), error = error_, result = std::move(result_)]() mutable {
      std::move(handler)(error, std::move(result));
    });
  }

  boost::asio::any_io_executor home_;    // the caller's executor, where the result is delivered
  boost::asio::any_io_executor serial_;  // where every step of the race and the work run
  // On a shard, the deadline in force waits in the shard's queue; elsewhere a timer of the race's own is made
  // once the work has had to wait.
  std::shared_ptr<ShardDeadlines> shard_deadlines_;
  std::optional<ShardDeadlines::Entries::iterator> deadline_entry_;
  std::optional<boost::asio::steady_timer> timer_;
  std::shared_ptr<LogicalRequestLifetime::State> lifetime_;
  boost::asio::cancellation_signal work_cancel_;
  std::uint64_t arms_ = 0;
  bool listening_ = false;  // on the lifetime's list of listeners
  bool work_running_ = false;
  bool answered_ = false;  // the work has its answer, which is on its way to work_ended
  bool expired_ = false;
  bool caller_cancelled_ = false;
  bool settled_ = false;
  bool starting_ = false;  // inside start(), in the caller's initiation
  std::exception_ptr error_;
  Result result_;
  std::optional<Handler> handler_;
};

}  // namespace

// The race of work that runs in the caller's own thread: the deadline in force waits in the shard's queue and, when
// it comes, the caller's thread is cancelled through the signal it takes its cancellation from. Every step runs on
// the shard thread; only the news of a switch of the deadline may come from elsewhere.
class InlineLifetimeRace::Impl final : public std::enable_shared_from_this<InlineLifetimeRace::Impl>,
                                       SwitchListener,
                                       DeadlineWaiter {
 public:
  Impl(std::shared_ptr<LogicalRequestLifetime::State> lifetime, std::shared_ptr<ShardDeadlines> deadlines,
       boost::asio::any_io_executor ex, boost::asio::cancellation_signal& interrupt)
      : lifetime_(std::move(lifetime)), deadlines_(std::move(deadlines)), ex_(std::move(ex)), interrupt_(&interrupt) {}

  ~Impl() { end(); }

  // Starts following the deadline in force; false when it has passed already (the work is then never started).
  bool arm() {
    // Listening first: a switch after it is told, one before it is read here.
    lifetime_->listen(this);
    listening_ = true;
    return !deadline_passed();
  }

  // True once the deadline came while the work ran, and the work was cancelled for it.
  bool fired() const { return fired_; }

  // Stops following the deadline: the work has ended.
  void end() {
    ended_ = true;
    if (entry_) deadlines_->remove(*entry_);
    entry_.reset();
    if (listening_) lifetime_->unlisten(this);
    listening_ = false;
  }

  void deadline_reached() override {
    entry_.reset();
    woke();
  }

  // Any thread, under the lifetime's lock: the news goes to the shard (unless the race is being dropped).
  void deadline_switched() override {
    // On the race's own thread, a deadline no earlier than the entry that waits needs no turn of its own (a
    // stream's usually is later): the entry comes first, and woke() then reads the deadline in force.
    if (runtime::this_thread_shard().context == &ex_.context() && entry_ &&
        (*entry_)->first <= lifetime_->deadline()) {
      return;
    }
    if (auto self = weak_from_this().lock()) {
      boost::asio::post(ex_, [self = std::move(self)] { self->woke(); });
    }
  }

 private:
  // Reads the deadline in force; when it has not passed yet, it waits in the shard's queue.
  bool deadline_passed() {
    const TimePoint deadline = lifetime_->deadline();
    if (LifetimeClock::now() >= deadline) return true;
    if (entry_) deadlines_->remove(*entry_);
    entry_ = deadlines_->add(deadline, this);
    return false;
  }

  void woke() {
    if (ended_ || fired_ || !deadline_passed()) return;
    fired_ = true;
    // A wait that completes inside the cancellation may run the caller on to its end of this race.
    auto keep = shared_from_this();
    interrupt_->emit(boost::asio::cancellation_type::all);
  }

  std::shared_ptr<LogicalRequestLifetime::State> lifetime_;
  std::shared_ptr<ShardDeadlines> deadlines_;
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal* interrupt_;
  std::optional<ShardDeadlines::Entries::iterator> entry_;
  bool listening_ = false;
  bool fired_ = false;
  bool ended_ = false;
};

bool lifetime_races_inline(const boost::asio::any_io_executor& ex) {
  return ShardDeadlines::for_executor(ex) != nullptr;
}

InlineLifetimeRace::InlineLifetimeRace(const LogicalRequestLifetime& lifetime, const boost::asio::any_io_executor& ex,
                                       boost::asio::cancellation_signal& interrupt)
    : impl_(std::make_shared<Impl>(lifetime.state_, ShardDeadlines::for_executor(ex), ex, interrupt)) {}

InlineLifetimeRace::~InlineLifetimeRace() = default;

bool InlineLifetimeRace::arm() { return impl_->arm(); }

void InlineLifetimeRace::end() { impl_->end(); }

bool InlineLifetimeRace::fired() const { return impl_->fired(); }

boost::asio::awaitable<std::optional<server::Response>> run_within_lifetime_inline(
    LogicalRequestLifetime lifetime, boost::asio::awaitable<server::Response> work,
    boost::asio::cancellation_signal& interrupt) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!lifetime_races_inline(ex)) {
    auto racing = run_within_lifetime(std::move(lifetime), std::move(work));
    co_return co_await std::move(racing);
  }
  InlineLifetimeRace race(lifetime, ex, interrupt);
  if (!race.arm()) co_return std::nullopt;
  std::optional<server::Response> answer;
  std::exception_ptr failure;
  try {
    server::Response got = co_await std::move(work);
    answer.emplace(std::move(got));
  } catch (...) {
    failure = std::current_exception();
  }
  race.end();
  if (race.fired()) {
    // The cancellation was the race's own: whatever the work gave is dropped, and the thread waits again.
    const auto listening = boost::asio::this_coro::reset_cancellation_state();
    co_await listening;
    co_return std::nullopt;
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(answer);
}

boost::asio::awaitable<std::optional<server::Response>> run_within_lifetime(
    LogicalRequestLifetime lifetime, boost::asio::awaitable<server::Response> work) {
  auto initiation = [state = std::move(lifetime.state_)](auto handler,
                                                         boost::asio::awaitable<server::Response> inner) {
    using Race = LifetimeRace<std::decay_t<decltype(handler)>>;
    std::make_shared<Race>(std::move(handler), state)->start(std::move(inner));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<server::Response>)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(work));
}

server::Response lifetime_exceeded_response(std::string_view path) {
  const auto endpoint = wire::detect_native_wire(path);
  if (!endpoint) return proxy_error_response(dispatch::RequestTimeout{});
  const nlohmann::json body =
      wire::native_error_body(endpoint->kind, normalized_error_from_message(kLifetimeExceededMessage), 504);
  return server::Response::text(504, json::to_json_string(body), "application/json");
}

std::string lifetime_expiry_event(std::string_view path) {
  const NormalizedError n = normalized_error_from_message(kLifetimeExceededMessage);
  const auto endpoint = wire::detect_native_wire(path);
  std::string out;
  if (endpoint && endpoint->kind == wire::NativeWire::Gemini) {
    out = "data: ";
    json::append_json(out, wire::gemini_error_body(504, n.message));
  } else if (path == "/v1/messages") {
    nlohmann::json error = nlohmann::json::object();
    error["message"] = n.message;
    error["type"] = "api_error";
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    event["type"] = "error";
    out = "event: error\ndata: ";
    json::append_json(out, event);
  } else if (path == "/v1/chat/completions") {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = "request_timeout";
    error["message"] = n.message;
    error["param"] = nullptr;
    error["type"] = "api_error";
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    out = "data: ";
    json::append_json(out, event);
  } else {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = "request_timeout";
    error["message"] = n.message;
    error["status"] = 504;
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    event["message"] = n.message;
    event["type"] = "error";
    out = "event: error\ndata: ";
    json::append_json(out, event);
  }
  out += "\n\n";
  return out;
}

}  // namespace corvane::proxy
