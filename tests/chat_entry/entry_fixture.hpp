#pragma once
// The chat entry points against chat-wire engines on 127.0.0.1: a process-wide runtime that the shared upstream
// client lives on (started once, without retries of its own, so that every upstream call is counted), a registry
// of "vllm" and "sglang" engines, and the dispatch state around it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "client/test_server.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/admission.hpp"
#include "dispatch/chat_entry.hpp"
#include "dispatch/rate_limiter.hpp"
#include "gateway/breaker.hpp"
#include "model/chat_request.hpp"
#include "platform/env.hpp"
#include "providers/openai_family.hpp"
#include "providers/registry.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::dispatch::entry_testing {

// Lives for the whole process: the shared client's timers and sockets are bound to it.
inline boost::asio::io_context& entry_runtime() {
  static boost::asio::io_context* const runtime = [] {
    // The runtime's thread still runs when the process exits, holding OpenSSL's per-thread random state: OpenSSL's
    // own clean-up at exit would free what that state hangs from and leave it to the leak checker.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto* ctx = new boost::asio::io_context();
    static auto guard = boost::asio::make_work_guard(*ctx);
    std::thread([ctx] { ctx->run(); }).detach();
    // Read once by the shared client: no retries inside an attempt, short back-off.
    platform::env_set("CORVANE_MAX_RETRIES", "0");
    platform::env_set("CORVANE_MAX_BACKOFF_SECS", "0");
    const auto started = client::start_shared_upstream_client(ctx->get_executor());
    if (!started) {
      ADD_FAILURE() << "shared upstream client: " << started.error();
      std::abort();
    }
    return ctx;
  }();
  return *runtime;
}

template <class T>
T run_on_runtime(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = boost::asio::co_spawn(entry_runtime(), std::move(op), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();
  }
  return done.get();
}

// A chat-wire engine provider named `name` at `server`.
inline std::shared_ptr<const providers::Provider> engine(std::string name, const client::testing::TestServer& server) {
  return std::make_shared<providers::OpenAiCompatProvider>(std::move(name), server.url("/v1"), std::nullopt,
                                                           model::WireFormat::openai_chat);
}

inline model::ChatRequest chat_request(const nlohmann::json& body) {
  auto parsed = model::chat_request_from_json(body);
  EXPECT_TRUE(parsed) << body.dump();
  return parsed ? std::move(*parsed) : model::ChatRequest{};
}

// A fixed lifetime: a deadline that tests move, and a record of the expiry checks.
class FakeLifetime final : public RequestLifetimePort {
 public:
  explicit FakeLifetime(MonoTime deadline, MonoTime stream_deadline)
      : deadline_(deadline), stream_deadline_(stream_deadline) {}

  bool expired(bool use_stream_deadline) override {
    checks.push_back(use_stream_deadline);
    if (std::chrono::steady_clock::now() >= deadline_) return true;
    if (use_stream_deadline) deadline_ = stream_deadline_;
    return false;
  }
  MonoTime deadline() const override { return deadline_; }

  std::vector<bool> checks;

 private:
  MonoTime deadline_;
  MonoTime stream_deadline_;
};

struct EntryOptions {
  RateLimitConfig rate_limits;
  ConcurrencySettings concurrency;
  gateway::BreakerSettings breaker{
      .trip_threshold = 3, .window = gateway::WholeSeconds{60}, .cooldown = gateway::WholeSeconds{30}};
  bool with_log = false;
};

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() { entry_runtime(); }

  // The state over the given providers; a fresh limiter, fresh limits and a fresh breaker each time.
  ChatDispatchState make_state(std::vector<std::shared_ptr<const providers::Provider>> providers,
                               const EntryOptions& options = {}) {
    auto registry = std::make_shared<providers::ProviderRegistry>(providers::provider_registry_new());
    registry->breaker = gateway::make_circuit_breaker(options.breaker);
    for (auto& provider : providers) {
      std::string name(provider->name());
      providers::register_provider(*registry, std::move(name), std::move(provider));
    }
    ChatDispatchState state;
    state.registry = registry;
    state.rate_limiter = std::make_shared<InMemoryRateLimiter>(options.rate_limits);
    state.limits = make_concurrency_limits(entry_runtime().get_executor(), options.concurrency);
    if (options.with_log) {
      auto log = open_usage_log(log_path());
      EXPECT_TRUE(log);
      if (log) state.usage_log = *log;
    }
    return state;
  }

  std::string log_path() const { return (dir_.path() / "requests.jsonl").string(); }

  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> out;
    const std::string text = test_support::read_file(log_path());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return out;
  }

  ChatReply stream(const ChatDispatchState& state, const model::ChatRequest& request, bool responses = false,
                   RequestLifetimePort* lifetime = nullptr) {
    return run_on_runtime(chat_stream_dispatch(state, lifetime, request, responses));
  }

  test_support::TempDir dir_;
};

}  // namespace corvane::dispatch::entry_testing
