#pragma once
// Sending one prepared upstream request: up to max_retries + 1 tries, each rebuilt from the request, admitted by
// the attempt policy when there is one, bounded by its attempt and header deadlines, and on failure settled, its
// error body read within fixed limits, then retried after the provider's hint or a jittered back-off, or failed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

#include "client/http_client.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/send/policy_port.hpp"
#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"

namespace corvane::dispatch::send {

// A 2xx response with its body unread, the deadline of the try that got it (the caller's body read and reports are
// bounded by it) and that try's admission, which the caller reports, settles and drops.
struct DispatchedResponse {
  client::HttpResponse response;
  client::SteadyTime deadline;
  AdmissionRef admission;
};

using DispatchResult = std::expected<DispatchedResponse, AttemptError>;

// Statuses worth another try: 429, 500, 502, 503, 504 and 529.
bool is_retryable_status(std::uint16_t status) noexcept;

// `model`, `policy`, `target` and `request` are borrowed until the call completes. With a policy, `target` is
// required ("missing prepared dispatch target", nothing sent). Never returns a status outside 200..299.
boost::asio::awaitable<DispatchResult> send_prepared_dispatch(client::UpstreamClient client, std::string_view model,
                                                              AttemptPolicyContext* policy,
                                                              const gateway::ReplayScope* target,
                                                              const gateway::UpstreamRequest& request,
                                                              client::AttemptKind kind);

}  // namespace corvane::dispatch::send
