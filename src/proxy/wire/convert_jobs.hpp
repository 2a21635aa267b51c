#pragma once
// The request-side jobs of the wire: converting a client request into the canonical one, and, for a Responses
// request, preparing its replay for the upstream that would serve it. One that may read receipts runs on the
// blocking pool in the job frame, under a request-side conversion permit the caller waited for; one that reads none
// takes no permit (the caller passes an empty one) and runs in the same frame on the caller's thread, or on the
// pool when its body is large.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "providers/provider.hpp"
#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/wire_job.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

// The upstream a converted Responses request would go to, as far as the wire could tell.
struct ReplayTarget {
  std::shared_ptr<const providers::Provider> provider;
  std::string model;
  nlohmann::json provider_request;  // the converted request as providers are given it
};

struct ConvertedResponsesRequest {
  nlohmann::json request;
  nlohmann::json replay;  // what shaping the answer needs of the replayed history
};

// The work of a conversion: native_to_canonical under a fresh read budget of the store's limits, taking `request`
// apart.
JobWorkResult<nlohmann::json> native_convert_work(nlohmann::json request, NativeWire wire,
                                                  const receipts::DefaultReceiptStore& store, std::string_view scope);

// The work of a Responses replay: the scope the target's provider would send under (none when there is no target
// or its request cannot be built), the replay prepared for it, and the request checked against the limits.
JobWorkResult<ConvertedResponsesRequest> responses_replay_work(const std::optional<ReplayTarget>& target,
                                                               nlohmann::json converted,
                                                               const receipts::ReplayReadBudget& limits);

boost::asio::awaitable<std::optional<JobOutcome<nlohmann::json>>> native_convert_job(
    boost::asio::thread_pool& pool, ConversionPermit permit, nlohmann::json request, NativeWire wire,
    receipts::DefaultReceiptStore store, std::string scope);

// Conversions of bodies up to this size that read no receipts run on the calling thread.
inline constexpr std::size_t kCallerThreadConversionBytes = 262144;

// The conversion at once on the calling thread, in the job frame under `permit`: what native_convert does with a
// request that reads no receipts and is small, without a coroutine frame of its own.
std::optional<JobOutcome<nlohmann::json>> native_convert_here(ConversionPermit permit, nlohmann::json request,
                                                             NativeWire wire,
                                                             const receipts::DefaultReceiptStore& store,
                                                             std::string_view scope);

// native_convert_job, except that a conversion which reads no receipts (conversion_may_read_receipts) of a body of
// at most kCallerThreadConversionBytes runs at once on the calling thread, in the same frame and under the same
// permit: it neither waits for the receipts lock nor touches a file, and the hop to the pool and back costs more
// than the work.
boost::asio::awaitable<std::optional<JobOutcome<nlohmann::json>>> native_convert(
    boost::asio::thread_pool& pool, ConversionPermit permit, nlohmann::json request, NativeWire wire,
    receipts::DefaultReceiptStore store, std::string scope, std::size_t body_bytes);

// The replay on the pool, or with `on_caller` at once on the calling thread.
boost::asio::awaitable<std::optional<JobOutcome<ConvertedResponsesRequest>>> responses_replay_job(
    boost::asio::thread_pool& pool, ConversionPermit permit, std::optional<ReplayTarget> target,
    nlohmann::json converted, receipts::ReplayReadBudget limits, std::chrono::milliseconds lock_timeout,
    bool on_caller = false);

}  // namespace corvane::proxy::wire
