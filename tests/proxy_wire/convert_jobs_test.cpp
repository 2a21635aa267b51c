/*
 * Runs conversion and replay jobs to their end on a runtime and checks what they give back: a
 * converted value, a JobError with its text, or JobBusy. A test takes a permit from the fixture's
 * store, moves it into the job and blocks until the job ends. Most tests finish by comparing the
 * store's available permits with test::kAllFree, so a job that kept its permit fails there
 * whatever its outcome was. The last tests also tell work done on the calling thread from work
 * sent to a pool.
 */
#include "proxy/wire/convert_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/openai_family.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

class ConvertJobs : public ::testing::Test {
 protected:
  // Throws when no permit comes, because gtest's ASSERT macros need a function that returns void.
  // Inside a std::async task the exception surfaces at get().
  ConversionPermit request_permit() {
    auto permit = rt->block_on(acquire_conversion_permit(store, PermitSide::request, 1s));
    if (!permit) throw std::runtime_error("no permit");
    return std::move(*permit);
  }

  // The outer optional is separate from the outcome, so callers assert it before they look into
  // the variant.
  std::optional<JobOutcome<nlohmann::json>> convert(const char* request, NativeWire wire) {
    return rt->block_on(native_convert_job(rt->blocking_pool(), request_permit(), nlohmann::json::parse(request),
                                           wire, store, "scope-a"));
  }

  // Members are destroyed in reverse order: the runtime goes first, while the store and its
  // directory still exist. The store is built from the directory's path, so it must follow dir.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
};

TEST_F(ConvertJobs, AConversionJobGivesTheCanonicalRequestOrTheRefusal) {
  auto converted = convert(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", NativeWire::Chat);
  ASSERT_TRUE(converted);
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(*converted));
  // The request named only model and messages; fallback, provider_config and stream are filled in
  // by the conversion.
  EXPECT_EQ(shown(std::get<nlohmann::json>(*converted)),
            R"({"fallback":null,"messages":[{"content":"hi","role":"user"}],"model":"m","provider_config":{},)"
            R"("stream":false})");

  auto refused = convert(R"({"model":"m","input":"hi","store":true})", NativeWire::Responses);
  ASSERT_TRUE(refused);
  // std::get throws if the outcome holds another alternative, so this line also checks that the
  // request was refused.
  EXPECT_EQ(std::get<JobError>(*refused).text, "store must be false: this endpoint is stateless");
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(ConvertJobs, AReceiptLockHeldElsewhereMakesTheConversionBusy) {
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(dir.path()));
  // If the holder did not really have the lock, the busy outcome below would prove nothing.
  ASSERT_TRUE(holder.held());
  // A short timeout keeps the wait brief. The holder lives until the end of the test, so the lock
  // cannot come free meanwhile.
  store.lock_timeout = 20ms;
  // The assistant turn matters: history brings in the receipts and so the lock, which a lone user
  // message can do without.
  auto converted = convert(R"({"model":"m","messages":[{"role":"assistant","content":"a"}]})", NativeWire::Chat);
  ASSERT_TRUE(converted);
  EXPECT_TRUE(std::holds_alternative<JobBusy>(*converted));
  EXPECT_EQ(test::available(store), test::kAllFree);
}

// Adjacent assistant turns stay apart only for an upstream that speaks the Responses dialect.
TEST_F(ConvertJobs, TheReplayIsPreparedForTheTargetsScope) {
  const nlohmann::json converted = nlohmann::json::parse(R"({"model":"gpt-x","stream":false,"fallback":null,
      "provider_config":{"x-responses-controls":{}},
      "messages":[{"role":"user","content":"q"},{"role":"assistant","content":"looking"},
                  {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
                   "function":{"name":"f","arguments":"{}"}}]},
                  {"role":"tool","tool_call_id":"c1","content":"r"}]})");
  // The controls sit under provider_config in the converted request but at the top level of the
  // provider's request.
  const nlohmann::json provider_request{
      {"model", "gpt-x"}, {"messages", converted["messages"]}, {"x-responses-controls", nlohmann::json::object()}};
  const receipts::ReplayReadBudget limits = receipts::replay_read_budget(store);

  // Counts the assistant messages left after the replay. ADD_FAILURE does not leave the function,
  // so -1 is returned as a count that no expectation matches.
  auto assistant_turns = [&](std::optional<ReplayTarget> target) {
    auto job = rt->block_on(
        responses_replay_job(rt->blocking_pool(), request_permit(), std::move(target), converted, limits, 20ms));
    if (!job || !std::holds_alternative<ConvertedResponsesRequest>(*job)) {
      ADD_FAILURE() << "no replay";
      return -1;
    }
    int count = 0;
    for (const auto& message : std::get<ConvertedResponsesRequest>(*job).request["messages"]) {
      count += message["role"] == "assistant";
    }
    return count;
  };
  // Without a target, the text turn and the tool-call turn become one assistant message; the next
  // call keeps both.
  EXPECT_EQ(assistant_turns(std::nullopt), 1);
  EXPECT_EQ(assistant_turns(ReplayTarget{providers::openai_provider_new("sk-test"), "gpt-x", provider_request}), 2);
  // A target whose request cannot be built gives no scope.
  EXPECT_EQ(assistant_turns(ReplayTarget{providers::openai_provider_new("sk-test"), "gpt-x", nlohmann::json(5)}), 1);
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(ConvertJobs, TheReplayedRequestMustFitTheLimits) {
  receipts::ReplayReadBudget limits = receipts::replay_read_budget(store);
  // The request holds nine JSON values, keys not counted: the root, model, stream, fallback,
  // provider_config, messages, the one message, its role and its content. A limit of 8 therefore
  // refuses it, and 9, set below, just lets it through.
  limits.max_replay_json_nodes = 8;
  const nlohmann::json converted = nlohmann::json::parse(
      R"({"model":"m","stream":false,"fallback":null,"provider_config":{},)"
      R"("messages":[{"role":"user","content":"q"}]})");
  auto job = rt->block_on(responses_replay_job(rt->blocking_pool(), request_permit(), std::nullopt, converted,
                                               limits, 20ms));
  ASSERT_TRUE(job);
  EXPECT_EQ(std::get<JobError>(*job).text, "request JSON exceeds complexity limit");
  limits.max_replay_json_nodes = 9;
  // Calls the work directly, so this half needs no permit and no pool.
  auto fits = responses_replay_work(std::nullopt, converted, limits);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(shown(fits->request), shown(converted));
}

// The pool's one thread is held by a gate: only a conversion on the calling thread ends while it is closed.
TEST_F(ConvertJobs, OnlySmallConversionsWithoutReceiptsSkipThePool) {
  boost::asio::thread_pool pool(1);
  // The posted task holds only the future. If a failed assertion leaves the test early, destroying
  // the promise makes that future ready too, so the pool's thread can still end.
  auto hold_pool = [&pool] {
    auto gate = std::make_shared<std::promise<void>>();
    boost::asio::post(pool, [opened = gate->get_future().share()] { opened.wait(); });
    return gate;
  };
  // The body size is passed apart from the request, so a test can cross the limit without building
  // a large body.
  auto run = [&](const char* request, std::size_t body_bytes) {
    return rt->block_on(native_convert(pool, request_permit(), nlohmann::json::parse(request), NativeWire::Chat,
                                       store, "scope-a", body_bytes));
  };
  const char* user_only = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string expected =
      R"({"fallback":null,"messages":[{"content":"hi","role":"user"}],"model":"m","provider_config":{},)"
      R"("stream":false})";

  auto gate = hold_pool();
  // A body of exactly the limit still converts on the calling thread.
  auto at_once = run(user_only, kCallerThreadConversionBytes);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(shown(std::get<nlohmann::json>(*at_once)), expected);
  auto refused = run(R"({"model":"m"})", 20);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<JobError>(*refused).text, "messages must be an array");
  EXPECT_EQ(test::available(store), test::kAllFree);

  // run blocks its caller, so it goes to another thread and leaves this one free to open the gate.
  // One byte over the limit is enough to need the pool.
  auto large = std::async(std::launch::async, [&] { return run(user_only, kCallerThreadConversionBytes + 1); });
  EXPECT_EQ(large.wait_for(50ms), std::future_status::timeout);
  gate->set_value();
  auto pooled = large.get();
  ASSERT_TRUE(pooled);
  EXPECT_EQ(shown(std::get<nlohmann::json>(*pooled)), expected);

  // The first gate is already open, so the pool has to be held again. This time the assistant
  // turn, not the size, sends the conversion to the pool.
  gate = hold_pool();
  auto with_history = std::async(std::launch::async, [&] {
    return run(R"({"model":"m","messages":[{"role":"assistant","content":"a"}]})", 60);
  });
  EXPECT_EQ(with_history.wait_for(50ms), std::future_status::timeout);
  gate->set_value();
  auto replayed = with_history.get();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(shown(std::get<nlohmann::json>(*replayed)),
            R"({"fallback":null,"messages":[{"content":"a","role":"assistant"}],"model":"m","provider_config":{},)"
            R"("stream":false})");
  // Waits for the pool's work to end before the permits are counted.
  pool.join();
  EXPECT_EQ(test::available(store), test::kAllFree);
}

// Without a store nothing converts, on either thread.
TEST_F(ConvertJobs, AConversionOnTheCallingThreadKeepsTheJobsRefusals) {
  // Only the copy loses its state; the permit still comes from the fixture's store, where the
  // final count is read.
  receipts::DefaultReceiptStore stateless = store;
  stateless.state = nullptr;
  auto outcome = rt->block_on(native_convert(rt->blocking_pool(), request_permit(),
                                             nlohmann::json::parse(R"({"model":"m","messages":[]})"),
                                             NativeWire::Chat, stateless, "scope-a", 10));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<JobError>(*outcome).text, receipts::kReceiptsUnavailable);
  EXPECT_EQ(test::available(store), test::kAllFree);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
