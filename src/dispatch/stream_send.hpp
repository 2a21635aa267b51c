#pragma once
// The streaming road of one request to one model: the body prepared as for a non-streaming answer (output contract,
// shim rewrite, reasoning budget) but with "stream" true, sent once under the attempt policy with the streaming
// timeouts, and the upstream's event stream handed to a relay task. The caller reads the relay's stream, or, under
// an active output contract, the one-item buffered stream that checks the answer first. Used by the streaming chat
// entry (with the request's policy context) and the interactive chat (without).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/send/policy_port.hpp"
#include "providers/provider.hpp"
#include "reasoning/output_contract.hpp"

namespace corvane::dispatch {

// The item stream, owned by the caller, or why no stream was had. Failures before the send are Invalid; the
// send's own failure is passed on, an Upstream one worded for the contract. Once a stream is returned, everything
// that goes wrong reaches the consumer as the stream's last item.
using StreamSendResult = std::expected<client::ChunkStreamPtr, send::AttemptError>;

// `model`, `client` and `request` are borrowed until the call completes; the provider and the policy context are
// kept by the stream when the contract is active. Nothing is sent when the request cannot be prepared.
boost::asio::awaitable<StreamSendResult> send_stream_request(std::shared_ptr<const providers::Provider> provider,
                                                             std::string_view model,
                                                             std::shared_ptr<send::AttemptPolicyContext> policy,
                                                             const client::UpstreamClient& client,
                                                             const nlohmann::json& request);

// The same from the shim rewrite on, under a contract the caller built.
boost::asio::awaitable<StreamSendResult> send_stream_under_contract(std::shared_ptr<const providers::Provider> provider,
                                                                    std::string_view model,
                                                                    std::shared_ptr<send::AttemptPolicyContext> policy,
                                                                    const client::UpstreamClient& client,
                                                                    reasoning::OutputContract contract);

}  // namespace corvane::dispatch
