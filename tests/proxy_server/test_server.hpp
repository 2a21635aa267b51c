#pragma once
// A server on 127.0.0.1 with a small test service, run on its own runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "proxy/server/serve.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::proxy::server::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Frames handed out one by one; each after the previous one was released by the test (or at once when free).
class GatedSource final : public BodySource {
 public:
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : second_frame(ex) {}
    runtime::StopSignal second_frame;
    std::atomic<bool> dropped{false};
  };
  GatedSource(std::shared_ptr<Shared> shared, bool fail_after_first)
      : shared_(std::move(shared)), fail_(fail_after_first) {}
  ~GatedSource() override { shared_->dropped = true; }

  asio::awaitable<BodyFrame> next() override {
    switch (step_++) {
      case 0:
        co_return std::string("first frame\n");
      case 1:
        co_await shared_->second_frame.wait();
        if (fail_) co_return std::unexpected(BodyError{"upstream failed"});
        co_return std::string("second frame\n");
      default:
        co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool fail_;
  int step_ = 0;
};

// A large body made lazily, frame by frame, counting what was pulled from it.
class CountingSource final : public BodySource {
 public:
  struct Shared {
    std::atomic<std::uint64_t> pulled{0};
    std::atomic<bool> dropped{false};
  };
  static constexpr std::size_t kFrameSize = 64 * 1024;
  CountingSource(std::shared_ptr<Shared> shared, std::uint64_t frames) : shared_(std::move(shared)), left_(frames) {}
  ~CountingSource() override { shared_->dropped = true; }

  asio::awaitable<BodyFrame> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    shared_->pulled++;
    co_return std::string(kFrameSize, 'x');
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t left_;
};

// Frames the source has at hand (handed out through ready_frame), then the end or, when `fail`, a failure.
class ReadySource final : public BodySource {
 public:
  ReadySource(std::vector<std::string> frames, bool fail) : frames_(std::move(frames)), fail_(fail) {}

  std::optional<BodyFrame> ready_frame() override { return step(); }
  asio::awaitable<BodyFrame> next() override { co_return step(); }

 private:
  BodyFrame step() {
    if (next_ < frames_.size()) return frames_[next_++];
    if (fail_) return std::unexpected(BodyError{"upstream failed"});
    return std::nullopt;
  }

  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  bool fail_;
};

// The frames "ab" then "cd": at hand through ready_frame, or given by next() without a wait, or each given by
// next() once its own gate is opened by the test.
class PairSource final : public BodySource {
 public:
  enum class Mode { AtHand, Pulled, Gated };
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : first(ex), second(ex) {}
    runtime::StopSignal first;
    runtime::StopSignal second;
    std::atomic<bool> dropped{false};
  };
  PairSource(std::shared_ptr<Shared> shared, Mode mode) : shared_(std::move(shared)), mode_(mode) {}
  ~PairSource() override { shared_->dropped = true; }

  std::optional<BodyFrame> ready_frame() override {
    if (mode_ != Mode::AtHand) return std::nullopt;
    return step();
  }
  asio::awaitable<BodyFrame> next() override {
    if (mode_ == Mode::Gated && step_ < 2) {
      auto opened = (step_ == 0 ? shared_->first : shared_->second).wait();
      co_await std::move(opened);
    }
    co_return step();
  }

 private:
  BodyFrame step() {
    switch (step_++) {
      case 0: return std::string("ab");
      case 1: return std::string("cd");
      default: return std::nullopt;
    }
  }

  std::shared_ptr<Shared> shared_;
  Mode mode_;
  int step_ = 0;
};

struct TestState {
  explicit TestState(asio::any_io_executor ex)
      : gate(std::make_shared<GatedSource::Shared>(ex)),
        big(std::make_shared<CountingSource::Shared>()),
        pair(std::make_shared<PairSource::Shared>(ex)) {}
  std::shared_ptr<GatedSource::Shared> gate;
  std::shared_ptr<CountingSource::Shared> big;
  std::shared_ptr<PairSource::Shared> pair;
  std::atomic<int> requests{0};
  // Set when a /hold or /read-hold service call has ended (by cancellation or otherwise).
  std::atomic<bool> hold_ended{false};
};

// Sets its flag when the frame that holds it goes away.
struct EndMarker {
  std::atomic<bool>& flag;
  ~EndMarker() { flag = true; }
};

inline Service test_service(std::shared_ptr<TestState> state) {
  return [state](Request request) -> asio::awaitable<Response> {
    state->requests++;
    auto path = request.path();
    if (path == "/hello") co_return Response::text(200, "hello");
    if (path == "/target" || path == "/") {
      co_return Response::text(200, request.target + " " + std::string(request.headers.get("host").value_or("")));
    }
    if (path == "/echo") {
      constexpr std::size_t kLimit = 1 << 20;
      auto body = co_await read_body(*request.body, kLimit);
      if (!body) {
        const ReadBodyError::Kind kind = body.error().kind;
        co_return Response::text(kind == ReadBodyError::Kind::TooLarge  ? 413
                                 : kind == ReadBodyError::Kind::TimedOut ? 408
                                                                          : 400,
                                 "");
      }
      auto r = Response::text(200, std::move(*body));
      r.headers.add("x-method", request.method);
      co_return r;
    }
    if (path == "/echo-at-hand") {
      // The body as read_body_at_hand gives it when the connection holds it whole, else as read_body does.
      constexpr std::size_t kLimit = 1 << 20;
      auto at_hand = read_body_at_hand(*request.body, kLimit);
      const bool was_at_hand = at_hand.has_value();
      if (!at_hand) {
        auto reading = read_body(*request.body, kLimit);
        at_hand.emplace(co_await std::move(reading));
      }
      if (!*at_hand) co_return Response::text(at_hand->error().kind == ReadBodyError::Kind::TooLarge ? 413 : 400, "");
      // What is left of the body after it was read whole: its end, at once.
      auto pulling = request.body->next();
      auto rest = co_await std::move(pulling);
      if (!rest || *rest || !request.body->finished()) co_return Response::text(500, "body not at its end");
      auto r = Response::text(200, std::move(**at_hand));
      r.headers.add("x-at-hand", was_at_hand ? "yes" : "no");
      co_return r;
    }
    if (path == "/slow") {
      const std::chrono::milliseconds ms(std::stoi(std::string(request.query())));
      co_await runtime::sleep_for(ms);
      co_return Response::text(200, "slow done");
    }
    if (path == "/hold" || path == "/read-hold") {
      EndMarker marker{state->hold_ended};
      if (path == "/read-hold") {
        // The whole body first: the client is watched from its end on.
        auto body = co_await read_body(*request.body, 1 << 20);
        if (!body) co_return Response::text(400, "");
      }
      const auto long_wait = std::chrono::seconds(20);
      co_await runtime::sleep_for(long_wait);
      co_return Response::text(200, "held");
    }
    if (path == "/text-big") {
      // Bytes that differ from their neighbours, so a piece sent twice or skipped shows.
      std::string body(std::stoull(std::string(request.query())), '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
      co_return Response::text(200, std::move(body));
    }
    if (path == "/stream") co_return Response::stream(200, std::make_unique<GatedSource>(state->gate, false));
    if (path == "/big") {
      auto frames = std::stoull(std::string(request.query()));
      co_return Response::stream(200, std::make_unique<CountingSource>(state->big, frames));
    }
    if (path == "/ready" || path == "/ready-fail") {
      std::vector<std::string> frames{"ab", "", "cd"};
      co_return Response::stream(200, std::make_unique<ReadySource>(std::move(frames), path == "/ready-fail"));
    }
    if (path == "/ready-big") {
      // Small frames past the gathering limit, one frame too large to gather, then a small one.
      std::vector<std::string> frames(40, std::string(2000, 'a'));
      frames.emplace_back(70000, 'b');
      frames.emplace_back("end");
      co_return Response::stream(200, std::make_unique<ReadySource>(std::move(frames), false));
    }
    if (path == "/pair-at-hand" || path == "/pair-pulled" || path == "/pair-gated") {
      const auto mode = path == "/pair-at-hand"  ? PairSource::Mode::AtHand
                        : path == "/pair-pulled" ? PairSource::Mode::Pulled
                                                 : PairSource::Mode::Gated;
      co_return Response::stream(200, std::make_unique<PairSource>(state->pair, mode));
    }
    if (path == "/stream-fail") co_return Response::stream(200, std::make_unique<GatedSource>(state->gate, true));
    if (path == "/bad-header") {
      auto r = Response::text(200, "x");
      r.headers.add("x-injected", "a\r\nset-cookie: b");
      co_return r;
    }
    if (path == "/bad-name") {
      auto r = Response::text(200, "x");
      r.headers.add("x-fine", "kept?");
      r.headers.add("bad name", "v");
      co_return r;
    }
    if (path == "/bad-status") {
      auto r = Response::text(200, "x");
      r.status = 1000;
      co_return r;
    }
    if (path == "/framing") {
      auto r = Response::text(200, "abc");
      r.headers.add("content-length", "999");
      r.headers.add("connection", "upgrade");
      co_return r;
    }
    co_return Response::empty(404);
  };
}

// Waits (within 10 s) until the connections a drain dropped have ended and what their ends handed on has run:
// stopping the context with such a task still parked would leak its frames.
inline void wait_for_dropped_connections(const asio::any_io_executor& ex, const ServerHandle& handle) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (handle.connection_count() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  for (int round = 0; round < 4; ++round) {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    asio::post(ex, [ran] { ran->set_value(); });
    future.wait_for(1s);
  }
}

class TestServer {
 public:
  explicit TestServer(HttpLimits limits = {}, std::optional<ConnectionSettings> settings = std::nullopt)
      : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto ex = executor();
    state = std::make_shared<TestState>(ex);
    auto acceptor = bind_listener(ex, {asio::ip::make_address("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    limiter = std::make_shared<runtime::AsyncSemaphore>(ex, limits.max_connections);
    listener.emplace(std::move(acceptor), limits.header_timeout, limiter);
    handle = ServerHandle::create(ex);
    settings_ = settings.value_or(plain_connection_settings(limits.header_timeout));
  }

  // Starts serving (separately, so a test can tamper with the listener first).
  void start() {
    done_ = asio::co_spawn(executor(),
                           serve_http(std::move(*listener), mark_first_headers(test_service(state)), handle, settings_),
                           asio::use_future);
  }

  // True when serve_http returned within `timeout`.
  bool finished_within(std::chrono::milliseconds timeout) {
    return done_.valid() && done_.wait_for(timeout) == std::future_status::ready;
  }

  ~TestServer() {
    if (done_.valid()) {
      handle->request_graceful_shutdown(1ms);
      done_.wait_for(10s);
      wait_for_dropped_connections(executor(), *handle);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<TestState> state;
  std::shared_ptr<runtime::AsyncSemaphore> limiter;
  std::optional<ConnectionListener> listener;
  std::shared_ptr<ServerHandle> handle;
  std::uint16_t port = 0;

 private:
  ConnectionSettings settings_;
  std::future<std::expected<void, std::string>> done_;
};

}  // namespace corvane::proxy::server::testing
