#pragma once
// Starting the relay of one streamed try that the send got a 2xx head for: the streaming send does it for the
// first attempt and the buffered contract stream for its repair, in exactly the same way.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "client/policy_failure.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/relay/stream_relay.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/send_dispatch.hpp"
#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"
#include "reasoning/output_contract.hpp"

namespace corvane::dispatch {

// The stream state reports its records to the policy only when there is an admission and the contract leaves the
// streamed answer's shape alone: it captures no reasoning, answers no schema through the forced tool and emulates
// no tool calling for declared tools (those answers are rebuilt after the fold, so their raw records mislead).
std::optional<send::AdmissionHook> relay_admission_hook(const reasoning::OutputContract& contract,
                                                        const send::AdmissionRef& admission);

// Hands the response, its admission and deadline, a copy of `scope`, `cell`, the client's timeouts and retention
// limits and the provider's translation to a new relay task on `ex`. Never waits, never fails.
std::unique_ptr<relay::RelayStream> start_attempt_relay(boost::asio::any_io_executor ex,
                                                        const providers::Provider& provider, std::string_view model,
                                                        const reasoning::OutputContract& contract,
                                                        const client::UpstreamClient& client,
                                                        send::DispatchedResponse dispatched,
                                                        const gateway::ReplayScope& scope,
                                                        client::PolicyFailureSlot cell);

}  // namespace corvane::dispatch
