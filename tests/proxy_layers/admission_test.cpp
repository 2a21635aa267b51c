/*
 * Sends requests through the admission layer wrapped around small inner handlers, with real timers
 * and a real semaphore. A chat request first needs a permit within the queue timeout, or it is
 * refused with 503; its inner work then races the request's lifetime and is replaced by 504 when
 * the deadline comes first. A streamed answer holds its permit until its body ends. The tests
 * share the semaphore with the layer, so they can take permits to force a refusal and read the
 * counters to see that each permit came back. Timing checks use bounds set well apart from the
 * competing timer.
 */
#include "proxy/lifetime/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/body_limits.hpp"
#include "proxy_layers/layer_support.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/runtime_fixture.hpp"
#include "tests/runtime/until.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both messages are spelled out here and not taken from the layer, so a change of wording there
// fails the tests that compare whole bodies.
constexpr std::string_view kCapacity = "Proxy is at capacity; retry after the suggested delay";
constexpr std::string_view kExpired = "Request exceeded the configured logical lifetime";

// Sets its flag when the inner work it lives in ends, finished or cancelled.
struct EndMark {
  // Shared with the test, which reads it after the coroutine frame holding the mark is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~EndMark() { *flag = true; }
};

// Each test gets its own runtime, and the limits it makes run on that runtime's executor.
class AdmissionTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  // Must stay below rt: members are initialised in the order of declaration, and this one reads
  // from it.
  boost::asio::any_io_executor ex = rt->executor();

  dispatch::ConcurrencyLimits limits(std::uint64_t permits, std::chrono::milliseconds queue) {
    return dispatch::make_concurrency_limits(ex, dispatch::ConcurrencySettings{permits, queue});
  }

  // The default lifetimes, two and six hours, lie far beyond any test's length, so a deadline
  // matters only where a test passes shorter ones. The layer works on the same semaphore as l,
  // which is why a permit taken through l blocks requests.
  static server::Service admitted(const dispatch::ConcurrencyLimits& l, server::Service inner,
                                  std::chrono::nanoseconds unary = 7200s, std::chrono::nanoseconds stream = 21600s) {
    return admission_layer(AdmissionState{l, unary, stream})(std::move(inner));
  }

  // Blocks the test thread until the service has answered. A streamed body is still unread at that
  // point, so its permit may still be out.
  server::Response call(const server::Service& service, server::Request r) {
    return rt->block_on(service(std::move(r)));
  }

  // Reads the body to its end, which can be done once per answer. A failed read is reported and
  // gives an empty string; the error is only looked at when the check fails.
  std::string body_of(server::Response& r) {
    auto body = rt->block_on(drain(r));
    EXPECT_TRUE(body.has_value()) << body.error();
    return body.value_or("");
  }
};

server::Service answers_ok() {
  return [](server::Request) -> awaitable<server::Response> {
    co_return server::Response::text(200, R"({"ok":true})", "application/json");
  };
}

// With the only permit held by the test, a request that tried to get one would be caught by its
// delay. The cases cover other paths, a chat path with the wrong method, and a model path with an
// action that is not generation.
TEST_F(AdmissionTest, RequestsOutsideTheChatPathsPassBothLayersWithNothingTaken) {
  auto l = limits(1, 5000ms);
  auto held = l.request_semaphore->try_acquire();  // every permit taken: a request that needed one would wait 5 s
  ASSERT_TRUE(held);

  // The starting values of body and body_read would fail the checks, so those pass only if the
  // inner service ran and wrote them.
  struct Seen {
    bool lifetime = false;
    const server::RequestBody* body = nullptr;
    bool body_read = true;
  };
  auto seen = std::make_shared<Seen>();
  server::Service inner = [seen](server::Request r) -> awaitable<server::Response> {
    seen->lifetime = r.extensions.contains<LogicalRequestLifetime>();
    seen->body = r.body.get();
    // The cast holds because every request of this test carries a FramedBody.
    seen->body_read = static_cast<const FramedBody&>(*r.body).was_read();
    co_return server::Response::text(200, "through");
  };
  // Admission is the outer layer and the body limits the inner one, so a request has passed both
  // when it gets to the inner service.
  const server::Service service = admitted(l, native_body_limits(inner));

  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/health"},
      {"POST", "/nope"},
      {"POST", "/v1beta/models/m:countTokens"},
      {"GET", "/v1/chat"},
      {"GET", "/v1/models"},
  };
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    *seen = Seen{};
    server::Request r = request(method, path);
    // The test keeps its own pointer, to compare addresses after the request has been moved away.
    auto body = std::make_shared<FramedBody>("not json, and never read", 4);
    r.body = body;
    const auto started = Clock::now();
    server::Response answer = call(service, std::move(r));
    // Four seconds is below the 5 s queue timeout, so a request that had queued would fail here.
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(std::get<std::string>(answer.body), "through");  // the body was not wrapped either
    EXPECT_FALSE(seen->lifetime);
    EXPECT_EQ(seen->body, body.get());
    EXPECT_FALSE(seen->body_read);
    // The test still holds the permit: zero available shows none was given back in error, and zero
    // waiting that no request was left in the queue.
    EXPECT_EQ(l.request_semaphore->available(), 0u);
    EXPECT_EQ(l.request_semaphore->waiting(), 0u);
  }
}

// Both permits are held to the end of the test, so each request waits the full 150 ms. That delay
// is less than a second, and Retry-After rounds it up to 1.
TEST_F(AdmissionTest, NoPermitWithinTheQueueTimeoutIs503InThePathsDialect) {
  auto l = limits(2, 150ms);
  auto first = l.request_semaphore->try_acquire();
  auto second = l.request_semaphore->try_acquire();
  ASSERT_TRUE(first && second);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const server::Service service = admitted(l, [calls](server::Request) -> awaitable<server::Response> {
    ++*calls;
    co_return server::Response::empty(200);
  });

  const std::string m(kCapacity);
  // Bodies are compared byte for byte, so the order of the keys counts as well as their values.
  const std::pair<const char*, std::string> cases[] = {
      {"/v1/chat", R"({"error":{"code":"overloaded","message":")" + m + R"("}})"},
      {"/v1/chat/stream", R"({"error":{"code":"overloaded","message":")" + m + R"("}})"},
      {"/v1/messages", R"({"error":{"message":")" + m + R"(","type":"overloaded_error"},"type":"error"})"},
      {"/v1beta/models/gemini-2.5-pro:streamGenerateContent",
       R"({"error":{"code":503,"message":")" + m + R"(","status":"UNAVAILABLE"}})"},
      {"/v1/chat/completions", R"({"error":{"code":null,"message":")" + m + R"(","param":null,"type":"api_error"}})"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const auto started = Clock::now();
    server::Response answer = call(service, request("POST", path));
    EXPECT_GE(Clock::now() - started, 150ms);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.headers.get("retry-after"), "1");
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(body_of(answer), expected);
  }
  // None of the refused requests got to the inner service, and the next check shows that those
  // that timed out also left the queue.
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(l.request_semaphore->waiting(), 0u);
}

// The delay is rounded up to whole seconds and is at least one: 2000 ms gives 2, 2001 ms gives 3,
// and 0 ms gives 1.
TEST_F(AdmissionTest, RetryAfterIsTheDelayInWholeSecondsRoundedUp) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {5000ms, "5"}, {2500ms, "3"}, {1ms, "1"}, {0ms, "1"}, {2001ms, "3"}, {2000ms, "2"},
  };
  for (const auto& [delay, seconds] : cases) {
    SCOPED_TRACE(delay.count());
    for (const char* path : {"/v1/chat", "/v1/messages"}) {
      const server::Response r = capacity_rejection_response(path, delay);
      EXPECT_EQ(r.status, 503);
      // Comparing the full list also catches a header sent twice.
      EXPECT_EQ(r.headers.get_all("retry-after"), std::vector<std::string_view>{seconds});
    }
  }
  // A sub-millisecond remainder does not round up.
  EXPECT_EQ(capacity_rejection_response("/v1/chat", 1000ms + 999us).headers.get("retry-after"), "1");
}

// A zero timeout still tries the semaphore once: a free permit admits, and only the lack of one
// refuses, without a wait.
TEST_F(AdmissionTest, ZeroQueueTimeoutAdmitsWithAFreePermitAndRefusesAtOnceWithout) {
  auto l = limits(1, 0ms);
  const server::Service service = admitted(l, answers_ok());

  server::Response admitted_answer = call(service, request("POST", "/v1/chat"));
  EXPECT_EQ(admitted_answer.status, 200);
  EXPECT_EQ(body_of(admitted_answer), R"({"ok":true})");
  // The permit may come back a moment after the body was read. Without this wait the acquire below
  // could miss it, and the second request could then be admitted.
  rt->block_on(runtime::test::until([&] { return l.request_semaphore->available() == 1; }));

  auto held = l.request_semaphore->try_acquire();
  const auto started = Clock::now();
  server::Response refused = call(service, request("POST", "/v1/messages"));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("retry-after"), "1");
}

// The request queues behind the held permit and must be woken by its release, which comes from a
// thread outside the runtime.
TEST_F(AdmissionTest, APermitFreedDuringTheWaitAdmitsBeforeTheDeadline) {
  auto l = limits(1, 20000ms);
  auto held = l.request_semaphore->try_acquire();
  const server::Service service = admitted(l, answers_ok());

  // Timed from before the releaser starts, so its 100 ms sleep lies wholly inside the measured wait.
  const auto started = Clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->release();
  });
  server::Response answer = call(service, request("POST", "/v1/chat"));
  // Joined before held goes out of scope, since the thread uses it by reference.
  releaser.join();
  EXPECT_GE(Clock::now() - started, 100ms);
  // Ten seconds is half the queue timeout, so passing means the release ended the wait and not the
  // deadline.
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body_of(answer), R"({"ok":true})");
}

// The test feeds the stream by hand through a channel and checks the permit after each step: after
// the answer's head, after each frame, and after the end.
TEST_F(AdmissionTest, AStreamedAnswerKeepsItsPermitUntilItsLastByteWasTaken) {
  auto l = limits(1, 0ms);
  auto frames = runtime::make_channel<BodyFrame>(ex, 8);
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  // The extra shared pointer lets the handler move the source out, which a unique_ptr captured by
  // a non-mutable lambda would not allow. It can be moved out once, so only one request may be
  // admitted here.
  auto source = std::make_shared<std::unique_ptr<server::BodySource>>(
      std::make_unique<ChannelSource>(std::move(frames.receiver), destroyed));
  const server::Service service = admitted(l, [source](server::Request) -> awaitable<server::Response> {
    auto r = server::Response::stream(200, std::move(*source));
    r.headers.add("content-type", "text/event-stream");
    r.headers.add("x-kept", "yes");
    co_return r;
  });

  server::Response answer = call(service, request("POST", "/v1/chat/stream"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("x-kept"), "yes");
  auto& body = *std::get<std::unique_ptr<server::BodySource>>(answer.body);
  EXPECT_EQ(l.request_semaphore->available(), 0u);

  BodyFrame first("event: content\ndata: {\"text\":\"a\"}\n\n");
  ASSERT_TRUE(frames.sender.try_send(first));
  auto got = rt->block_on(body.next());
  // The outer value tells success from failure, the inner one a frame from the end of the body.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "event: content\ndata: {\"text\":\"a\"}\n\n");
  // The handler has long returned, and every byte produced so far was taken: the stream still counts.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.request_semaphore->available(), 0u);
  // The open stream holds the only permit and the queue timeout is zero, so a second chat request
  // is refused at once.
  server::Response refused = call(service, request("POST", "/v1/chat"));
  EXPECT_EQ(refused.status, 503);

  BodyFrame last("event: done\ndata: {}\n\n");
  ASSERT_TRUE(frames.sender.try_send(last));
  got = rt->block_on(body.next());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(l.request_semaphore->available(), 0u);
  // Taking the last frame did not end the body; closing the sender does, and only then does the
  // permit come back.
  frames.sender.close();
  got = rt->block_on(body.next());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // The relay gives the permit back before it ends the guarded body.
  EXPECT_EQ(l.request_semaphore->available(), 1u);
  EXPECT_TRUE(*destroyed);
}

// The work would sleep 60 s against a lifetime of 150 ms. Unary and stream lifetimes are equal, so
// the streaming paths expire at the same time as the others.
TEST_F(AdmissionTest, InnerWorkOutlastingTheLifetimeIs504InThePathsDialectAndFreesThePermitAtOnce) {
  auto l = limits(1, 0ms);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const server::Service service = admitted(
      l,
      [ended](server::Request) -> awaitable<server::Response> {
        // Lives in the coroutine's frame, so cancelling the sleep destroys it and sets the flag.
        EndMark mark{ended};
        co_await runtime::sleep_for(60s);
        co_return server::Response::empty(200);
      },
      150ms, 150ms);

  const std::string m(kExpired);
  const std::pair<const char*, std::string> cases[] = {
      {"/v1/chat", R"({"error":{"code":"request_timeout","message":")" + m + R"("}})"},
      {"/v1/chat/stream", R"({"error":{"code":"request_timeout","message":")" + m + R"("}})"},
      {"/v1/messages", R"({"error":{"message":")" + m + R"(","type":"api_error"},"type":"error"})"},
      {"/v1beta/models/g:generateContent",
       R"({"error":{"code":504,"message":")" + m + R"(","status":"DEADLINE_EXCEEDED"}})"},
      {"/v1/responses", R"({"error":{"code":null,"message":")" + m + R"(","param":null,"type":"api_error"}})"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    *ended = false;
    const auto started = Clock::now();
    server::Response answer = call(service, request("POST", path));
    EXPECT_GE(Clock::now() - started, 150ms);
    // Half of the 60 s sleep: an answer within it can only come from the cut.
    EXPECT_LT(Clock::now() - started, 30s);
    // No waiting: the work is cancelled and the permit given back before the answer.
    EXPECT_TRUE(*ended);
    // The queue timeout is zero, so a permit still out here would turn the next case into a 503.
    EXPECT_EQ(l.request_semaphore->available(), 1u);
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(body_of(answer), expected);
  }
}

// The work wakes at the deadline itself, so both sides of the race fall due together and the
// deadline must win. Many rounds are run because the order in which the two wake can differ from
// one to the next.
TEST_F(AdmissionTest, AnAnswerReadyAtTheInstantOfExpiryIsReplacedBy504) {
  auto l = limits(1, 0ms);
  const server::Service service = admitted(
      l,
      [](server::Request r) -> awaitable<server::Response> {
        const LogicalRequestLifetime lifetime = *r.extensions.get<LogicalRequestLifetime>();
        co_await runtime::sleep_until(lifetime.deadline());
        co_return server::Response::text(200, "late");
      },
      20ms, 20ms);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    server::Response answer = call(service, request("POST", "/v1/chat"));
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(l.request_semaphore->available(), 1u);
  }
}

// The request starts under the 60 s unary deadline, and asking for expiry with true moves it to
// the 200 ms stream deadline. The handler does this on its own copy of the lifetime, so copies
// must share the deadline with the one the race watches.
TEST_F(AdmissionTest, TheRaceFollowsASwitchToAnEarlierStreamDeadline) {
  auto l = limits(1, 0ms);
  auto switched = std::make_shared<std::atomic<bool>>(false);
  const server::Service service = admitted(
      l,
      [switched](server::Request r) -> awaitable<server::Response> {
        const LogicalRequestLifetime lifetime = *r.extensions.get<LogicalRequestLifetime>();
        *switched = !lifetime_expired(lifetime, true);
        co_await runtime::sleep_for(60s);
        co_return server::Response::empty(200);
      },
      60s, 200ms);
  const auto started = Clock::now();
  server::Response answer = call(service, request("POST", "/v1/messages"));
  EXPECT_TRUE(*switched);
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(body_of(answer), R"({"error":{"message":")" + std::string(kExpired) + R"(","type":"api_error"},"type":"error"})");
}

// The switch comes while the work is already waiting, from the work itself or from another thread: the race,
// already timed for the unary deadline, is cut at the earlier stream deadline all the same.
TEST_F(AdmissionTest, ASwitchWhileTheWorkWaitsMovesTheRaceToTheStreamDeadline) {
  // In the first round the work switches itself after 50 ms, in the second a plain thread does,
  // both well ahead of the 300 ms stream deadline.
  for (const bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread);
    auto l = limits(1, 0ms);
    auto switched = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Declared outside the handler, which only starts it; the test joins it after the answer.
    std::thread switcher;
    const server::Service service = admitted(
        l,
        [=, &switcher](server::Request r) -> awaitable<server::Response> {
          const LogicalRequestLifetime lifetime = *r.extensions.get<LogicalRequestLifetime>();
          EndMark mark{ended};
          if (from_other_thread) {
            // Captures by value, so the thread does not depend on the coroutine's frame, which the
            // cut destroys.
            switcher = std::thread([lifetime, switched] {
              std::this_thread::sleep_for(50ms);
              *switched = !lifetime_expired(lifetime, true);
            });
          } else {
            co_await runtime::sleep_for(50ms);
            *switched = !lifetime_expired(lifetime, true);
          }
          co_await runtime::sleep_for(60s);
          co_return server::Response::empty(200);
        },
        60s, 300ms);
    const auto started = Clock::now();
    server::Response answer = call(service, request("POST", "/v1/messages"));
    // Only the second round starts a thread. Joining it makes sure the switch has been recorded
    // before it is checked, and destroying a thread still joinable would end the program.
    if (switcher.joinable()) switcher.join();
    EXPECT_TRUE(*switched);
    EXPECT_TRUE(*ended);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(l.request_semaphore->available(), 1u);
  }
}

// Connections call their service from their own strand, which the race then uses for the work as well.
TEST_F(AdmissionTest, CalledFromAStrandTheRaceStillAnswersAndStillCutsOffLateWork) {
  auto l = limits(1, 0ms);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const server::Service service = admitted(
      l,
      [ended](server::Request r) -> awaitable<server::Response> {
        // One service gives both answers: the header chooses the work that outlasts the lifetime.
        if (r.headers.contains("x-slow")) {
          EndMark mark{ended};
          co_await runtime::sleep_for(60s);
        }
        co_return server::Response::text(200, "quick", "application/json");
      },
      150ms, 150ms);
  const auto strand = boost::asio::make_strand(ex);
  auto from_strand = [&](server::Request r) {
    // The coroutine is created here but starts only when spawned on the strand. The blocking get
    // runs on the test's thread, so the strand stays free, and it rethrows whatever the coroutine
    // threw.
    auto call = service(std::move(r));
    return boost::asio::co_spawn(strand, std::move(call), boost::asio::use_future).get();
  };

  server::Response quick = from_strand(request("POST", "/v1/chat"));
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(body_of(quick), "quick");
  EXPECT_EQ(l.request_semaphore->available(), 1u);

  server::Request slow = request("POST", "/v1/messages");
  slow.headers.add("x-slow", "1");
  const auto started = Clock::now();
  server::Response late = from_strand(std::move(slow));
  EXPECT_GE(Clock::now() - started, 150ms);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(l.request_semaphore->available(), 1u);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(body_of(late), R"({"error":{"message":")" + std::string(kExpired) + R"(","type":"api_error"},"type":"error"})");

  // A lifetime over before the work could start: the work never runs.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // A lifetime of 1 ns has passed by the time a permit is taken, so the answer is 504 without a
  // call to the inner service, and the permit still comes back.
  const server::Service no_time = admitted(
      l,
      [calls](server::Request) -> awaitable<server::Response> {
        ++*calls;
        co_return server::Response::empty(200);
      },
      1ns, 1ns);
  auto call = no_time(request("POST", "/v1/chat"));
  server::Response none = boost::asio::co_spawn(strand, std::move(call), boost::asio::use_future).get();
  EXPECT_EQ(none.status, 504);
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(l.request_semaphore->available(), 1u);
}

// The request arrives with a lifetime that is already over. If the layer kept it, the answer would
// be 504 and not the inner one.
TEST_F(AdmissionTest, TheLifetimePlacedInTheRequestReplacesOneAlreadyThere) {
  auto l = limits(1, 0ms);
  auto seen = std::make_shared<std::optional<LogicalRequestLifetime::TimePoint>>();
  const server::Service service = admitted(l, [seen](server::Request r) -> awaitable<server::Response> {
    // Only the deadline is copied out, since the request and its extensions are gone when the test
    // looks.
    if (const auto* lifetime = r.extensions.get<LogicalRequestLifetime>()) *seen = lifetime->deadline();
    co_return server::Response::text(200, "in time");
  });

  server::Request r = request("POST", "/v1/chat");
  const LogicalRequestLifetime stale = new_request_lifetime(ex, "/v1/chat", 1ns, 1ns);
  r.extensions.insert(stale);
  const auto before = LifetimeClock::now();
  server::Response answer = call(service, std::move(r));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body_of(answer), "in time");
  ASSERT_TRUE(seen->has_value());
  // The default unary lifetime is 7200 s, counted from after before was read, so a fresh deadline
  // clears this bound with 200 s to spare, while the stale one lies thousands of seconds below it.
  EXPECT_GT(**seen, before + 7000s);
}

}  // namespace
}  // namespace corvane::proxy::testing
