/*
 * Sends one prepared request upstream, with retries, and reports each try to the attempt policy
 * when there is one. A pass of the loop builds the request, gets it admitted, sends it, reports
 * the status and then either returns a 2xx response or reads the error body, reports its usage,
 * settles and retries or fails. The order matters, since the settlement's usage code depends on
 * whether usage was reported before. AdmissionHold owns the admission throughout, so an early
 * return hands the try back; a 2xx response takes the admission and the attempt deadline along,
 * unsettled.
 */
#include "dispatch/send/send_dispatch.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/body/body_reader.hpp"
#include "client/retry.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "json/dump_text.hpp"
#include "runtime/select.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::dispatch::send {

using gateway::gateway_error_from_http;
using gateway::GatewayError;
using gateway::ReplayScope;
using gateway::TransportError;
using gateway::TransportErrorKind;
using gateway::UpstreamRequest;

namespace asio = boost::asio;

bool is_retryable_status(std::uint16_t status) noexcept {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

namespace {

// The try's admission. Dropping it hands the try back to the policy unless it was settled; so does a call that is
// abandoned while it holds one.
class AdmissionHold {
 public:
  AdmissionHold() = default;
  AdmissionHold(const AdmissionHold&) = delete;
  AdmissionHold& operator=(const AdmissionHold&) = delete;
  ~AdmissionHold() { drop(); }

  void hold(AdmissionRef ref) {
    // The old admission has to be released explicitly, as assigning over it would skip
    // release_once.
    drop();
    ref_ = std::move(ref);
  }
  void drop() noexcept {
    // Moving the reference out first leaves the hold empty, so a second drop does nothing. After a
    // settlement release_once has no effect, so dropping fits settled and unsettled tries alike.
    if (auto ref = std::move(ref_)) ref->release_once();
  }
  // Leaves the hold empty without a release; whoever receives the reference now answers for the
  // try.
  AdmissionRef take() noexcept { return std::move(ref_); }
  AttemptAdmission* get() const noexcept { return ref_.get(); }

 private:
  AdmissionRef ref_;
};

std::expected<client::HttpRequest, TransportError> build_request(const UpstreamRequest& request) {
  std::string body;
  if (!request.body_text.empty()) {
    body = request.body_text;  // a retry sends it again
  } else {
    try {
      body = json::dump_text(request.body);
    } catch (const std::exception&) {
      // Strings that are not UTF-8 cannot be written as JSON.
      return std::unexpected(TransportError{TransportErrorKind::Build, "request body cannot be written as JSON", 0});
    }
  }
  client::HttpRequest built = client::make_json_request(request.url, request.headers, std::move(body));
  if (auto refused = client::check_request(built)) return std::unexpected(std::move(*refused));
  // Marked as checked only after check_request found nothing to refuse.
  built.checked = true;
  return built;
}

}  // namespace

asio::awaitable<DispatchResult> send_prepared_dispatch(client::UpstreamClient client, std::string_view model,
                                                       AttemptPolicyContext* policy, const ReplayScope* target,
                                                       const UpstreamRequest& request, client::AttemptKind kind) {
  const std::uint32_t max_retries = client.max_retries;
  AdmissionHold hold;
  for (std::uint32_t n = 0;; ++n) {
    // With max_retries 2 the passes run n = 0, 1, 2, so at most three sends; on the last one this
    // is false and each path below returns.
    const bool retry_left = n < max_retries;
    hold.drop();

    auto built = build_request(request);
    if (!built) co_return std::unexpected(AttemptError::invalid(gateway_error_from_http(built.error())));

    // One deadline bounds admission, head and body of this try. Each pass sets a new one, so the
    // wait between tries is not charged to it.
    const auto attempt_deadline = client::deadline_after(client.attempt_timeout(kind));
    if (!attempt_deadline) co_return std::unexpected(attempt_timed_out_error());
    const client::SteadyTime deadline = *attempt_deadline;

    if (policy != nullptr) {
      // A policy needs the target to judge the try; without a policy a null target is accepted,
      // and the body reports below are skipped.
      if (target == nullptr)
        co_return std::unexpected(AttemptError::invalid(GatewayError::stream(std::string(kMissingDispatchTarget))));
      std::optional<AdmissionVerdict> verdict;
      if (const auto policy_soon = client::deadline_after(client.attempt_policy_timeout)) {
        // The body size is read here because the send below moves the built request away.
        const AttemptSubmission submission{*target, model, request.url, request.body, kind, built->body.size()};
        // A verdict given without waiting would win the race at once.
        verdict = policy->try_submit_attempt(submission);
        if (!verdict) {
          auto submit = policy->submit_attempt(submission);
          // The policy gets its own timeout, but no more than is left of the attempt.
          auto timer = runtime::sleep_until(client::earlier_deadline(deadline, *policy_soon));
          auto outcome = co_await runtime::first_of(std::move(submit), std::move(timer));
          if (outcome.index() == 0) verdict.emplace(std::get<0>(std::move(outcome)));
        }
      }
      if (!verdict) {
        // A passed logical deadline is the more exact reason, so it is asked for before the
        // silence is put down to the coordinator.
        if (policy->deadline_reached()) co_return std::unexpected(lifetime_expired_error());
        co_return std::unexpected(AttemptError::refused(std::nullopt, kRefusalCoordinatorUnavailable));
      }
      if (auto refused = admission_error(*verdict)) co_return std::unexpected(std::move(*refused));
      hold.hold(std::get<AdmissionRef>(std::move(*verdict)));
      // The admission may have used up the remaining time, so the deadline is checked again and
      // the try is handed back before anything is sent.
      if (policy->deadline_reached()) {
        hold.drop();
        co_return std::unexpected(lifetime_expired_error());
      }
    }

    const auto header_soon = client::deadline_after(client.header_timeout);
    if (!header_soon) co_return std::unexpected(attempt_timed_out_error());
    const client::SteadyTime head_deadline = client::earlier_deadline(deadline, *header_soon);

    auto sent = co_await client.http_client.send(std::move(*built), head_deadline);
    if (!sent) {
      TransportError failure = std::move(sent.error());
      const bool head_timed_out = failure.kind == TransportErrorKind::Deadline;
      const bool retry = retry_left && (head_timed_out || client::is_retryable_transport_error(failure));
      // End kind 2 with status 0. The try is settled before the wait or the return, and a failed
      // settlement replaces the transport error and stops the retries.
      auto settled = co_await settle_attempt(client.attempt_policy_timeout, deadline, hold.get(), 2, 0);
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      if (retry) {
        const auto backoff = client::backoff_delay(n, client.base_backoff, client.max_backoff);
        co_await runtime::sleep_for(backoff);
        continue;
      }
      if (head_timed_out) co_return std::unexpected(attempt_timed_out_error());
      co_return std::unexpected(AttemptError::upstream(gateway_error_from_http(std::move(failure))));
    }

    client::HttpResponse response = std::move(*sent);
    const std::uint16_t status = response.status();
    if (hold.get() != nullptr) {
      // Two layers: the outer one is set when no wait is needed, the inner one is empty when the
      // report counts as abandoned at the limit. An empty outer one leads to the awaited form.
      std::optional<std::optional<PolicyResult>> ready;
      if (!client::deadline_after(client.attempt_policy_timeout)) {
        ready.emplace(std::nullopt);  // as with_policy_deadline answers it
      } else if (auto observed = hold.get()->try_observe_status(status)) {
        ready.emplace(std::move(observed));
      }
      std::optional<PolicyResult> accepted;
      if (ready) {
        accepted = std::move(*ready);
      } else {
        auto observe = hold.get()->observe_status(status);
        accepted = co_await with_policy_deadline(client.attempt_policy_timeout, deadline, std::move(observe));
      }
      if (!accepted) co_return std::unexpected(AttemptError::policy_failed(PolicyFailure::CoordinatorUnavailable));
      if (!*accepted) co_return std::unexpected(AttemptError::policy_failed(accepted->error()));
    }

    // The range is exact: a 304, for instance, goes on as an upstream error and is not retried.
    if (status >= 200 && status <= 299) co_return DispatchedResponse{std::move(response), deadline, hold.take()};

    const client::SteadyTime body_deadline = client::deadline_within(deadline, client.error_body_total_timeout);
    if (is_retryable_status(status) && retry_left) {
      // The wait is chosen from the head before the body is touched.
      const auto hinted = client::retry_hint_delay(response.headers(), client.max_backoff);
      const client::Nanos wait =
          hinted ? *hinted : client::Nanos(client::backoff_delay(n, client.base_backoff, client.max_backoff));
      auto body = co_await client::read_body_bounded(std::move(response), client.error_body_idle_timeout, body_deadline,
                                                     client.max_error_body_bytes);
      // A body that could not be read costs only the usage report; the try is still settled and
      // retried.
      if (body && target != nullptr) {
        auto reported = co_await report_attempt_outcome_from_body(client.attempt_policy_timeout, deadline, *target,
                                                                  *body, hold.get());
        if (!reported) co_return std::unexpected(std::move(reported.error()));
      }
      auto settled = co_await settle_attempt(client.attempt_policy_timeout, deadline, hold.get(), 1, status);
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      co_await runtime::sleep_for(wait);
      continue;
    }

    // Taken before the response is moved into the body reader.
    const auto retry_after = client::retry_after_hint(response.headers());
    auto text = co_await client::read_error_text(std::move(response), client.error_body_idle_timeout, body_deadline,
                                                 client.max_error_body_bytes);
    if (text && target != nullptr) {
      auto reported = co_await report_attempt_outcome_from_body(client.attempt_policy_timeout, deadline, *target,
                                                                text->raw_bytes, hold.get());
      if (!reported) co_return std::unexpected(std::move(reported.error()));
    }
    auto settled = co_await settle_attempt(client.attempt_policy_timeout, deadline, hold.get(), 1, status);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (text)
      co_return std::unexpected(
          AttemptError::upstream(GatewayError::provider_error(status, std::move(text->body_text), retry_after)));
    // Whatever the read error, the settlement above is the same; only the returned error differs.
    // An oversized body becomes Invalid with 502 in place of the upstream status, while a timeout
    // keeps the status and the retry hint.
    switch (text.error().kind) {
      case client::BodyReadError::Kind::TooLarge:
        co_return std::unexpected(AttemptError::invalid(GatewayError::provider_error(502, std::string(kBodyTooLarge))));
      case client::BodyReadError::Kind::Timeout:
        co_return std::unexpected(
            AttemptError::upstream(GatewayError::provider_error(status, std::string(kErrorBodyTimedOut), retry_after)));
      default:
        co_return std::unexpected(AttemptError::upstream(GatewayError::provider_error(status, "", retry_after)));
    }
  }
}

}  // namespace corvane::dispatch::send
