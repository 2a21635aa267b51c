#pragma once
// The non-streaming answer of one candidate model: one attempt (build, send under the attempt policy, read the whole
// body, parse, check its metadata, settle), wrapped in the request's output contract with at most one repair attempt.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/upstream_client.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/send/policy_port.hpp"
#include "gateway/replay_scope.hpp"
#include "providers/chat_answer.hpp"
#include "providers/provider.hpp"
#include "reasoning/output_contract.hpp"

namespace corvane::dispatch {

inline constexpr std::uint64_t kUnaryBodyLimit = 33554432;  // 32 MiB

// A whole answer: the canonical chat answer, or, for an answer of the common shape, its typed form read straight
// from the upstream's text (the canonical answer is then left null).
struct WholeAnswer {
  nlohmann::json answer;
  std::unique_ptr<providers::PlainChatAnswer> plain;
};

struct UnaryAnswer {
  nlohmann::json answer;  // the canonical chat answer
  std::unique_ptr<providers::PlainChatAnswer> plain;  // instead of it, when the attempt allowed it
  gateway::ReplayScope scope;
};

using UnaryResult = std::expected<UnaryAnswer, send::AttemptError>;

// One attempt for `request` (already rewritten, "stream" false), which it takes. Borrows everything else until it
// completes. Failures after the send settle the admission as a unary error; success settles it as completed.
// `plain_allowed`: an answer of the common shape may come typed, when the admission reads no usage and the
// provider reads such answers so.
// `written`, when given, is the call already built (Provider::written_chat_call), which the attempt takes instead
// of building one from `request`; it stays the caller's until the attempt completes, which sends it from where it
// is (the caller reads nothing of it after).
boost::asio::awaitable<UnaryResult> unary_attempt(const providers::Provider& provider, std::string_view model,
                                                  client::UpstreamClient client, send::AttemptPolicyContext* policy,
                                                  nlohmann::json request, bool plain_allowed = false,
                                                  gateway::UpstreamRequest* written = nullptr);

// The priced answer of `request` under its output contract: two attempts at most. The request becomes the
// contract's own copy, so a caller done with it moves it in.
boost::asio::awaitable<std::expected<nlohmann::json, send::AttemptError>> unary_completion(
    const providers::Provider& provider, std::string_view model, nlohmann::json request,
    client::UpstreamClient client, send::AttemptPolicyContext* policy);
// The same for a caller that already knows the wire of the provider's scope for `model`.
boost::asio::awaitable<std::expected<nlohmann::json, send::AttemptError>> unary_completion(
    const providers::Provider& provider, std::string_view model, model::WireFormat wire, nlohmann::json request,
    client::UpstreamClient client, send::AttemptPolicyContext* policy);

// unary_completion as the chat entry takes it: an answer of the common shape under a contract that asks nothing of
// it comes typed, priced as the canonical one would be.
boost::asio::awaitable<std::expected<WholeAnswer, send::AttemptError>> whole_completion(
    const providers::Provider& provider, std::string_view model, model::WireFormat wire, nlohmann::json request,
    client::UpstreamClient client, send::AttemptPolicyContext* policy);

// Prices a typed answer as attach_cost prices its value: only a usage it carries, as nothing else was counted.
void price_plain_answer(const gateway::ReplayScope& scope, providers::PlainChatAnswer& answer);

// whole_completion's answer for a call written straight from a typed request (Provider::written_chat_call), from
// the one unary_attempt the caller awaited for it with plain answers allowed: such a request's contract asks nothing
// of the answer, so it is only priced. The caller awaits the attempt itself: one frame less per request.
std::expected<WholeAnswer, send::AttemptError> written_answer(UnaryResult outcome);

// The same under a contract the caller built, which it takes (the request is the contract's own copy; a contract
// that asks for nothing of the answer gives its request up to the attempt).
boost::asio::awaitable<std::expected<nlohmann::json, send::AttemptError>> contract_completion(
    const providers::Provider& provider, std::string_view model, reasoning::OutputContract contract,
    client::UpstreamClient client, send::AttemptPolicyContext* policy);

}  // namespace corvane::dispatch
