/*
 * Runs two steps of request handling: converting a native request to canonical form with receipt
 * lookups, and preparing a converted Responses request for replay. The two work functions hold the
 * logic and report errors as text; the functions around them choose the thread, either the pool
 * through run_wire_job or the calling thread through run_job_frame. Both routes take over the
 * permit and give the same outcome type, so callers need not know which one was used.
 */
#include "proxy/wire/convert_jobs.hpp"

#include <atomic>
#include <utility>

#include "proxy/wire/replay_limit.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "proxy/wire/responses/replay.hpp"

namespace corvane::proxy::wire {
namespace {

using nlohmann::json;

// Builds the provider's request only to learn its scope, then drops it. A missing target, a
// missing provider or a failed build gives no scope rather than an error, and the replay is then
// prepared without one.
std::optional<gateway::ReplayScope> upstream_scope(const std::optional<ReplayTarget>& target) {
  if (!target || !target->provider) return std::nullopt;
  auto built = target->provider->build_request(target->model, target->provider_request);
  if (!built) return std::nullopt;
  return target->provider->scope_for_request(target->model, *built);
}

// `work` in the job frame on the calling thread, which nothing can abandon; nothing when it threw.
template <class F>
std::optional<JobOutcome<JobValue<F>>> run_here(ConversionPermit permit, std::chrono::milliseconds lock_timeout,
                                                F work) {
  // A local flag is enough, because run_job_frame returns before this function does.
  const std::atomic<bool> never_abandoned{false};
  try {
    return run_job_frame(never_abandoned, std::move(permit), lock_timeout, std::move(work));
  } catch (...) {
    return std::nullopt;
  }
}

// `work` in the job frame: at once on the calling thread when `here`, else as a wire job on `pool`.
template <class F>
boost::asio::awaitable<std::optional<JobOutcome<JobValue<F>>>> run_here_or_pooled(
    boost::asio::thread_pool& pool, ConversionPermit permit, std::chrono::milliseconds lock_timeout, bool here,
    F work) {
  // The other branch never suspends: the calling thread is occupied until the work is done.
  if (!here) {
    auto job = run_wire_job(pool, std::move(permit), lock_timeout, std::move(work));
    co_return co_await std::move(job);
  }
  co_return run_here(std::move(permit), lock_timeout, std::move(work));
}

}  // namespace

JobWorkResult<json> native_convert_work(json request, NativeWire wire,
                                        const receipts::DefaultReceiptStore& store, std::string_view scope) {
  // Must precede the lookup below, which dereferences the state. A store without state refuses
  // every request, even one that has no receipts to look up.
  if (!store.state) return std::unexpected(std::string(receipts::kReceiptsUnavailable));
  // Made anew for each conversion, so the reads of one request are not charged to another.
  receipts::ReplayReadBudget budget = receipts::replay_read_budget(store);
  return native_to_canonical(std::move(request), wire, ReplayLookup{*store.state, scope, budget});
}

JobWorkResult<ConvertedResponsesRequest> responses_replay_work(const std::optional<ReplayTarget>& target,
                                                               json converted,
                                                               const receipts::ReplayReadBudget& limits) {
  const std::optional<gateway::ReplayScope> scope = upstream_scope(target);
  // Has to run before `converted` is moved into the limit check below; in the other order it would
  // read a moved-from value.
  auto replay = responses::prepare_responses_replay(converted, scope);
  if (!replay) return std::unexpected(std::move(replay.error()));
  auto checked = replay_metadata_within_limit(std::move(converted), limits);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return ConvertedResponsesRequest{std::move(*checked), std::move(*replay)};
}

boost::asio::awaitable<std::optional<JobOutcome<json>>> native_convert_job(boost::asio::thread_pool& pool,
                                                                           ConversionPermit permit, json request,
                                                                           NativeWire wire,
                                                                           receipts::DefaultReceiptStore store,
                                                                           std::string scope) {
  // Copied out first, because the store is moved into the work on the next statement.
  const std::chrono::milliseconds lock_timeout = store.lock_timeout;
  // The work may run after the caller has moved on, so it owns the request, store and scope. It is
  // mutable because it moves the request out, and so can run only once.
  auto work = [request = std::move(request), wire, store = std::move(store), scope = std::move(scope)]() mutable {
    return native_convert_work(std::move(request), wire, store, scope);
  };
  auto job = run_wire_job(pool, std::move(permit), lock_timeout, std::move(work));
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::optional<JobOutcome<json>>> native_convert(boost::asio::thread_pool& pool,
                                                                       ConversionPermit permit, json request,
                                                                       NativeWire wire,
                                                                       receipts::DefaultReceiptStore store,
                                                                       std::string scope, std::size_t body_bytes) {
  // Either condition alone sends the work to the pool: a large body takes long to convert, and
  // receipt reads may wait on the store. A small request that reads no receipts is converted at
  // once, and a body of exactly the limit still counts as small.
  if (body_bytes > kCallerThreadConversionBytes || conversion_may_read_receipts(request, wire)) {
    auto job = native_convert_job(pool, std::move(permit), std::move(request), wire, std::move(store),
                                  std::move(scope));
    co_return co_await std::move(job);
  }
  co_return native_convert_here(std::move(permit), std::move(request), wire, store, scope);
}

std::optional<JobOutcome<json>> native_convert_here(ConversionPermit permit, json request, NativeWire wire,
                                                    const receipts::DefaultReceiptStore& store,
                                                    std::string_view scope) {
  // Capturing by reference is enough here, unlike in native_convert_job, because run_here finishes
  // the work before this function returns.
  auto work = [&] { return native_convert_work(std::move(request), wire, store, scope); };
  return run_here(std::move(permit), store.lock_timeout, std::move(work));
}

boost::asio::awaitable<std::optional<JobOutcome<ConvertedResponsesRequest>>> responses_replay_job(
    boost::asio::thread_pool& pool, ConversionPermit permit, std::optional<ReplayTarget> target, json converted,
    receipts::ReplayReadBudget limits, std::chrono::milliseconds lock_timeout, bool on_caller) {
  // The target, request and limits are held by value, so the same work can run on either thread.
  // `on_caller` alone makes the choice; unlike native_convert, nothing here looks at the size of
  // the request.
  auto work = [target = std::move(target), converted = std::move(converted), limits]() mutable {
    return responses_replay_work(target, std::move(converted), limits);
  };
  auto job = run_here_or_pooled(pool, std::move(permit), lock_timeout, on_caller, std::move(work));
  co_return co_await std::move(job);
}

}  // namespace corvane::proxy::wire
